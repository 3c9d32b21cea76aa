#pragma once
// What the SIP message's model and its parser share: the contacts a message owns (those
// the parser laid out in the message's arena, and heap blocks) and the method names as
// they stand on the wire.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "QzUtils/CQzList.h"
#include "QzUtils/CQzString.h"
#include "sip/CZelContact.h"
#include "sip/CZelSIPMessage.h"

// Parsed contacts live in the message's arena, which frees their room; the others are
// heap blocks.
inline void ZelSIPDisposeContact(const CQzStringArena& arena, CZelContact* contact)
{
    if (contact == nullptr)
        return;
    if (arena.Owns(reinterpret_cast<const char*>(contact)))
        contact->~CZelContact();
    else
        delete contact;
}

// Appends an owned entry; a refused node throws, so the caller resets the message.
inline void ZelSIPAppendOwnedContact(const CQzStringArena& arena, CQzList<CZelContact*>& list,
                                     CZelContact* contact)
{
    if (list.AddTail(contact) == nullptr) {
        ZelSIPDisposeContact(arena, contact);
        throw std::bad_alloc();
    }
}

// The method names by id.
inline constexpr const char* kZelSIPMethodNames[] = {
    "UNKNOWN", "REGISTER",  "INVITE", "ACK",  "OPTIONS",  "CANCEL", "BYE",
    "REFER",   "SUBSCRIBE", "NOTIFY", "PING", "PRESENCE", "INCALL",
};
inline constexpr int32_t kZelSIPMethodCount =
    static_cast<int32_t>(sizeof kZelSIPMethodNames / sizeof kZelSIPMethodNames[0]);

struct TZelSIPMethodLengths {
    size_t length[kZelSIPMethodCount] = {};
    constexpr TZelSIPMethodLengths()
    {
        for (int32_t id = 0; id < kZelSIPMethodCount; ++id)
            while (kZelSIPMethodNames[id][length[id]] != 0)
                ++length[id];
    }
};
inline constexpr TZelSIPMethodLengths kZelSIPMethodLengths;

// The method id of a name as written on the wire (case-sensitive: "invite" is an
// extension method, not INVITE); SIPMethodUnknown for any other. Inline, as the parser
// reads two names a message.
inline int32_t ZelSIPMethodFromWireName(const char* name, size_t length)
{
    for (int32_t id = 1; id < kZelSIPMethodCount; ++id)
        if (kZelSIPMethodLengths.length[id] == length &&
            std::memcmp(name, kZelSIPMethodNames[id], length) == 0)
            return id;
    return SIPMethodUnknown;
}
