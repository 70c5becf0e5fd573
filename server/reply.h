// --world: what Redis answered one command, as the link hands it on. Plain values, so that the pure code
// deciding on answers (roster.h, worldwatch.h, replicawait.h) needs nothing of the link itself.
#pragma once

#include <functional>
#include <string_view>

// What came back for one command.
enum class Answer {
    None,    // no answer: no link to send it on, or the link went before Redis answered
    Error,   // an error reply (text holds it)
    Status,  // a status reply such as OK
    Nil,     // nothing: a SET NX that found the key, a GET of a missing key
    Text,    // a bulk string (text holds it)
    Number,  // an integer (number holds it)
    Other,   // anything else
};
struct Reply {
    Answer answer = Answer::None;
    // Valid during the callback only. With Answer::None: empty when there was no link, else why the command
    // was not sent (the cap on commands waiting).
    std::string_view text;
    long long number{};
};

// Runs once per command, always from the loop and never inside the call that sent it: with the answer, or
// with Answer::None when there was no link or it went first.
using ReplyFn = std::function<void(const Reply&)>;
