// Key commands: the first payload byte of a client frame sets the bound player's velocity and flags.
#include <string>

#include "builders.h"
#include "harness.h"
#include "rules.h"

namespace {

// Each row starts a player with vel0 and waiting0, applies the bytes, then compares velocity and
// both flags. Marking has no starting column, so a row expecting true must get it from its own
// bytes.
struct CommandCase {
    const char* name;
    // Filled from a literal, so the text ends at the first zero byte; a row written this way
    // cannot test byte 0.
    std::string bytes;  // one command per byte, applied in order
    Vec vel0;
    bool waiting0;
    Vec vel;            // expected afterwards
    bool waiting;
    bool marking;
};

// Lowercase presses, uppercase releases. A release zeroes its axis only while the motion still
// points that way: in "udU" the y velocity goes 2500, then -2500, and U leaves it there, whereas D
// in "udD" brings it to 0.
const CommandCase COMMAND_CASES[] = {
    {"press up", "u", {}, false, {0, 2500}, false, false},
    {"press down", "d", {}, false, {0, -2500}, false, false},
    {"press left", "l", {}, false, {-2500, 0}, false, false},
    {"press right", "r", {}, false, {2500, 0}, false, false},
    {"latest press on an axis wins", "ud", {}, false, {0, -2500}, false, false},
    {"release of the other direction keeps the motion", "udU", {}, false, {0, -2500}, false, false},
    {"release of the own direction stops", "udD", {}, false, {0, 0}, false, false},
    {"release right while moving left", "R", {-2500, 0}, false, {-2500, 0}, false, false},
    {"release left while moving left", "L", {-2500, 0}, false, {0, 0}, false, false},
    {"release up while still", "U", {}, false, {0, 0}, false, false},
    {"release right stops only x", "R", {2500, 2500}, false, {0, 2500}, false, false},
    {"both axes at once", "ur", {}, false, {2500, 2500}, false, false},
    {"unknown letters and digits", "xSMW5 \x01", {2500, -2500}, true, {2500, -2500}, true, false},
    {"bytes from 0x80 up", "\x80\xF5\xE4\xFF", {2500, -2500}, true, {2500, -2500}, true, false},
    {"start", "s", {}, true, {0, 0}, false, false},
    {"start while started", "s", {}, false, {0, 0}, false, false},
    {"mark twice is one mark", "mm", {}, false, {0, 0}, false, true},
    {"press while waiting keeps waiting", "l", {}, true, {-2500, 0}, true, false},
};

}  // namespace

TEST(Commands, TableOfEdgeCases) {
    for (const CommandCase& c : COMMAND_CASES) {
        SCOPED_TRACE(c.name);
        // A fresh harness for each row keeps velocity and flags from leaking into the next one.
        Harness h(false);
        Room& room = h.openroom(7, 3);
        Harness::Peer p = h.play(42, room, {1500, 1500}, c.vel0);
        Player& player = h.sest.players[42];
        player.waiting = c.waiting0;
        // The cast matters where char is signed: 0x80 would otherwise be negative instead of 128.
        for (char b : c.bytes) oncommand(h.sest, p.conn(h.sest), uint8_t(b));
        EXPECT_EQ(player.vel, c.vel);
        EXPECT_EQ(player.waiting, c.waiting);
        EXPECT_EQ(player.marking, c.marking);
        // The parentheses keep the macro from splitting the braces at their comma.
        EXPECT_EQ(player.pos, (Vec{1500, 1500}));  // commands never move anyone themselves
    }
}

TEST(Commands, WithoutBoundPlayerNothingIsLookedUp) {
    Harness h(false);
    Harness::Peer p = h.connect();
    // The flags are set by hand, giving an upgraded connection that has no player behind it.
    p.conn(h.sest).connf = Connf::WSREQUESTED | Connf::WSACCEPTED;
    for (char b : std::string("udlrUDLRsm")) oncommand(h.sest, p.conn(h.sest), uint8_t(b));
    // Indexing the map with an unbound id would insert a record, so an empty map rules that out.
    EXPECT_TRUE(h.sest.players.empty());
}

TEST(Commands, FirstPayloadByteOfAnyFrameButAPongActs) {
    Harness h(false);
    Room& room = h.openroom(7, 3);
    Harness::Peer p = h.play(42, room, {1500, 1500});
    Player& player = h.sest.players[42];
    player.waiting = true;
    // One read: "ud" counts as "u", an empty frame carries nothing, and binary and continuation frames carry
    // commands as text frames do; a pong answers a ping, whatever its payload says.
    h.feed(p, frame(WS_TEXT, "ud") + frame(0x2, "r") + frame(WS_TEXT, "") + frame(WS_PONG, "m") + frame(0x0, "sx"));
    EXPECT_EQ(player.vel, (Vec{2500, 2500}));
    EXPECT_FALSE(player.marking);
    EXPECT_FALSE(player.waiting);
    // A waiting player is not started by a pong that says "s", nor marked by one that says "m".
    player.waiting = true;
    h.feed(p, frame(WS_PONG, "s") + frame(WS_PONG, "m"));
    EXPECT_TRUE(player.waiting);
    EXPECT_FALSE(player.marking);
    h.feed(p, frame(WS_TEXT, "m"));
    EXPECT_TRUE(player.marking);
}
