// Building capture programs byte by byte, and reading what the bridge sends
// the master while one runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "support/TestSupport.h"
#include "transport/ByteOrder.h"

namespace ctest {

using qtest::Bytes;
using qtest::Received;

inline void Append(Bytes &to, const Bytes &more) { to.insert(to.end(), more.begin(), more.end()); }

inline Bytes U32(uint32_t value) {
    Bytes bytes(4);
    uint32_to_bytes(value, bytes.data());
    return bytes;
}

inline Bytes U16(uint16_t value) {
    Bytes bytes(2);
    uint16_to_bytes(value, bytes.data());
    return bytes;
}

// A float as the 4 little-endian bytes of its IEEE-754 pattern.
inline Bytes F32(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return U32(bits);
}

// A step: length field, kind, body. The length field is the body plus the
// 5-byte header unless stated.
inline Bytes Step(uint8_t kind, const Bytes &body, int64_t lengthField = -1) {
    Bytes step = U32(lengthField < 0 ? static_cast<uint32_t>(body.size() + 5) : static_cast<uint32_t>(lengthField));
    step.push_back(kind);
    Append(step, body);
    return step;
}

inline Bytes Sleep(float seconds, int64_t lengthField = 9) { return Step(14, F32(seconds), lengthField); }

// A feedback message shaped as the library writes them: its length, a code
// byte, then content.
inline Bytes FeedbackMessage(uint8_t code, const Bytes &content) {
    Bytes message = U32(static_cast<uint32_t>(5 + content.size()));
    message.push_back(code);
    Append(message, content);
    return message;
}

inline Bytes Feedback(const Bytes &message, int64_t lengthField = -1) { return Step(7, message, lengthField); }

// A PTP container: length, type, code, transaction id, then parameters or data.
inline Bytes Container(uint16_t type, uint16_t code, const Bytes &rest = {}) {
    Bytes container = U32(static_cast<uint32_t>(12 + rest.size()));
    Append(container, U16(type));
    Append(container, U16(code));
    Append(container, U32(0));
    Append(container, rest);
    return container;
}

inline Bytes Ptp(const std::vector<Bytes> &containers, int64_t lengthField = -1) {
    Bytes run;
    for (const Bytes &c : containers) Append(run, c);
    return Step(10, run, lengthField);
}

struct Header {
    uint8_t type = 0x20;
    uint16_t repeat = 0;
    uint16_t delay = 0;
    uint16_t interval = 0;
};

// A whole program as the master puts it on the wire (all fields
// little-endian); its length field counts everything.
inline Bytes Program(const Header &header, const std::vector<Bytes> &steps) {
    Bytes body;
    for (const Bytes &s : steps) Append(body, s);
    Bytes program = U32(static_cast<uint32_t>(11 + body.size()));
    program.push_back(header.type);
    Append(program, U16(header.repeat));
    Append(program, U16(header.delay));
    Append(program, U16(header.interval));
    Append(program, body);
    return program;
}

// The program as the master reader hands it to the executor: the header
// fields decoded to host order in place.
inline Bytes HostOrder(Bytes program) {
    if (program.size() < 11) return program;
    uint32_t length = bytes_to_uint32(program.data());
    memcpy(program.data(), &length, sizeof length);
    for (size_t offset : {5u, 7u, 9u}) {
        uint16_t value = bytes_to_uint16(program.data() + offset);
        memcpy(program.data() + offset, &value, sizeof value);
    }
    return program;
}

// The messages the master received, in order of arrival.
struct MasterLog {
    std::vector<Received> messages;

    std::vector<Bytes> Feedback() const {
        std::vector<Bytes> out;
        for (const Received &m : messages)
            if (m.type == 0xF7) out.push_back(m.payload);
        return out;
    }
    // Status bytes of the out-of-band messages (each checked for its shape).
    std::vector<uint8_t> OutOfBand() const {
        std::vector<uint8_t> out;
        for (const Received &m : messages)
            if (m.type == 0xFC && m.payload.size() == 6 && bytes_to_uint32(m.payload.data()) == 6 &&
                m.payload[4] == 0x0D)
                out.push_back(m.payload[5]);
        return out;
    }
    // Status bytes of the replies to uploads (control code 0x0D).
    std::vector<uint8_t> Replies() const { return ControlReplies(0x0D); }
    // Data bytes of every control reply with this code, one byte each.
    std::vector<uint8_t> ControlReplies(uint8_t code) const {
        std::vector<uint8_t> out;
        for (const Received &m : messages)
            if (m.type == 0x0C && m.payload.size() == 6 && bytes_to_uint32(m.payload.data()) == 6 &&
                m.payload[4] == code)
                out.push_back(m.payload[5]);
        return out;
    }
    size_t Count(uint8_t type) const {
        size_t n = 0;
        for (const Received &m : messages) n += m.type == type;
        return n;
    }
};

// Reads messages from fd into log until done(log) holds; false when the
// limit passes first or the connection breaks.
inline bool ReadUntil(int fd, MasterLog &log, const std::function<bool(const MasterLog &)> &done,
                      std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(log)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        Received received;
        if (!qtest::ReadMessage(fd, received, left)) return false;
        log.messages.push_back(std::move(received));
    }
    return true;
}

// Reads whatever else arrives within the limit.
inline void ReadFor(int fd, MasterLog &log, std::chrono::milliseconds limit) {
    ReadUntil(fd, log, [](const MasterLog &) { return false; }, limit);
}

}  // namespace ctest
