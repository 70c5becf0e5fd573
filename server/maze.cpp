#include "maze.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <utility>
#include <vector>

#include "cell.h"

Room* putroom(ServerState& sest, uint32_t rid, uint32_t width, std::vector<uint8_t> cells) {
    auto [it, inserted] = sest.rooms.try_emplace(rid);
    if (!inserted) return nullptr;
    Room& room = it->second;
    room.rid = rid;
    room.rwidth = width;
    room.rmaze = std::move(cells);
    return &room;
}

Room* mkroom(ServerState& sest, uint32_t width) {
    const uint32_t ncells = width * width;
    Room* const made = putroom(sest, dist32(mtwister), width, std::vector<uint8_t>(ncells, 0));
    if (made == nullptr) {
        std::cout << "Error creating room\n";
        return nullptr;
    }
    Room& room = *made;
    std::vector<uint8_t>& maze = room.rmaze;

    // Randomised depth-first walk with an explicit stack, so a large maze cannot overflow the call stack.
    // A cell counts as entered once its byte is not 0.
    std::uniform_int_distribution<uint32_t> customdist(0, ncells - 1);
    uint32_t cur = customdist(mtwister);
    std::vector<uint32_t> stack{cur};
    std::array<uint8_t, 4> visitorder{CELL_UP, CELL_RIGHT, CELL_DOWN, CELL_LEFT};
    while (!stack.empty()) {
        std::shuffle(visitorder.begin(), visitorder.end(), mtwister);
        bool visited = false;
        for (uint8_t dir : visitorder) {
            uint32_t next;
            uint8_t back;
            switch (dir) {
            case CELL_UP:
                if (cur + width >= ncells) continue;
                next = cur + width, back = CELL_DOWN;
                break;
            case CELL_RIGHT:
                if (cur % width == width - 1) continue;
                next = cur + 1, back = CELL_LEFT;
                break;
            case CELL_DOWN:
                if (cur < width) continue;
                next = cur - width, back = CELL_UP;
                break;
            default:  // CELL_LEFT
                if (cur % width == 0) continue;
                next = cur - 1, back = CELL_RIGHT;
                break;
            }
            if (maze[next] != 0) continue;
            maze[cur] |= dir;
            cur = next;
            maze[cur] |= back;
            stack.push_back(cur);
            visited = true;
            break;
        }
        if (!visited) {
            // Read before the pop: the dead end itself is tried once more before the walk backs up.
            cur = stack.back();
            stack.pop_back();
        }
    }
    // The stack's bottom element, the start cell, is the last one popped: the exit is where the walk began.
    maze[cur] |= CELL_EXIT;
    return &room;
}

void mkcampaign(ServerState& sest) {
    for (uint32_t width : ROOM_SIZES) {
        Room* room = nullptr;
        // A drawn id that is already taken yields no room: draw again, the campaign needs one per size.
        while (room == nullptr) room = mkroom(sest, width);
        sest.campaign.push_back(room);
    }
}

