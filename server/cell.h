// The maze cell byte: one open passage per bit, and the exit mark. The bot reads the same bytes out of its
// view messages, so this header stands alone: no server records come with it.
#pragma once

#include <cstdint>

// Up is towards higher rows (index + rwidth).
constexpr uint8_t CELL_UP = 0x01;
constexpr uint8_t CELL_RIGHT = 0x02;
constexpr uint8_t CELL_DOWN = 0x04;
constexpr uint8_t CELL_LEFT = 0x08;
constexpr uint8_t CELL_EXIT = 0x10;
// Every bit a cell may have: a byte with any other set was not written by this server.
constexpr uint8_t CELL_BITS = CELL_UP | CELL_RIGHT | CELL_DOWN | CELL_LEFT | CELL_EXIT;
