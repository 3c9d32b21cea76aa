/*
 * Reads and writes the SDP of one audio call. ZelReadSDP scans a remote description into a
 * TZelSDPRemote: its m lines, the connection address, the audio port, per-codec matches against
 * the local codec table, the telephone-event payload and the media direction. ZelChooseSDPCodec
 * picks a codec from those matches. ZelWriteSDPOffer and ZelWriteSDPAnswer build text from a
 * TZelSDPLocal and the table, both ordering codecs through OfferList. The match vector is indexed
 * like the codec table, so reading and answering must use the same table.
 */
#include "sip/ZelSIPSdp.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace
{

// Case-blind search; npos when absent.
size_t FindNoCase(const std::string& text, const std::string& what, size_t from = 0)
{
    // An empty needle gives npos rather than a match at 0, and a from past the end runs no
    // iteration.
    if (what.empty() || text.size() < what.size())
        return std::string::npos;
    for (size_t i = from; i + what.size() <= text.size(); ++i) {
        if (strncasecmp(text.c_str() + i, what.c_str(), what.size()) == 0)
            return i;
    }
    return std::string::npos;
}

bool AtLineStart(const std::string& text, size_t at)
{
    // Position 0 never counts as a line start, so callers that accept the text's first line test
    // for 0 themselves.
    return at > 0 && (text[at - 1] == '\r' || text[at - 1] == '\n');
}

size_t LineEnd(const std::string& text, size_t from)
{
    const size_t end = text.find_first_of("\r\n", from);
    return end == std::string::npos ? text.size() : end;
}

// A decimal number of at most 9 digits filling the whole text; -1 otherwise.
int32_t Number(const std::string& text)
{
    // Nine digits at most keep the value below 10^9, inside int32_t, so strtol cannot overflow it.
    if (text.empty() || text.size() > 9)
        return -1;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
    }
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

std::string Trimmed(const std::string& text, const char* set)
{
    const size_t first = text.find_first_not_of(set);
    if (first == std::string::npos)
        return "";
    // Only the ends are trimmed, and a text made only of set characters gives an empty string.
    return text.substr(first, text.find_last_not_of(set) - first + 1);
}

// The codecs listed in an offer, in order, as table indexes.
std::vector<size_t> OfferList(const TZelSDPLocal& local, std::vector<TZelSDPCodec>& codecs)
{
    bool any = false;
    for (const TZelSDPCodec& codec : codecs)
        any = any || codec.allowed;
    // With no codec allowed, the codecs whose internal id is the fallback become allowed instead.
    // This changes codecs, which the public callers hold as a by-value copy, so their callers'
    // tables stay as they were.
    if (!any) {
        for (TZelSDPCodec& codec : codecs) {
            if (codec.internal == local.fallbackInternal)
                codec.allowed = true;
        }
    }
    std::vector<size_t> list;
    std::vector<bool> listed(codecs.size(), false);
    // The remote's chosen codec leads when asked for, ahead of the order ranking, and listed keeps
    // it from appearing twice.
    if (local.remotePreferredFirst && local.chosen >= 0) {
        for (size_t i = 0; i < codecs.size(); ++i) {
            if (codecs[i].allowed && codecs[i].internal == local.chosen) {
                list.push_back(i);
                listed[i] = true;
            }
        }
    }
    // Ranks 1 up to the table size are walked in turn, with ties in table order; a codec with
    // order 0 or above the size is never listed. Example: allowed A with order 2, B with order 1
    // and C with order 1 gives B, C, A.
    for (uint32_t order = 1; order <= codecs.size(); ++order) {
        for (size_t i = 0; i < codecs.size(); ++i) {
            if (codecs[i].allowed && codecs[i].order == order && !listed[i]) {
                list.push_back(i);
                listed[i] = true;
            }
        }
    }
    if (local.basic && list.size() > 1)
        list.resize(1);
    return list;
}

// Text from "v=" to the "m=" line's payload list.
std::string Head(const TZelSDPLocal& local, bool holdAddress)
{
    const std::string session = std::to_string(local.session);
    // A negative version reuses the session number, so o= then carries that number twice.
    const std::string version = local.version < 0 ? session : std::to_string(local.version);
    const std::string user = local.user.IsEmpty() ? "-" : local.user.GetString();
    std::string text = "v=0\r\n";
    text += "o=" + user + " " + session + " " + version + " IN IP4 " + local.address.GetString() + "\r\n";
    text += std::string("s=") + local.sessionName + "\r\n";
    text += std::string("c=IN IP4 ") + (holdAddress ? "0.0.0.0" : local.address.GetString()) + "\r\n";
    text += "t=0 0\r\n";
    text += "m=audio " + std::to_string(local.port) + " RTP/AVP";
    return text;
}

} // namespace

int32_t ZelFindRtpmapPayload(const char* text, const char* name)
{
    if (text == nullptr || name == nullptr || *name == 0)
        return -1;
    const std::string sdp(text);
    const size_t at = FindNoCase(sdp, name);
    if (at == std::string::npos)
        return -1;
    // Only the first case-blind occurrence of name is examined; the code walks back from it to the
    // start of its line.
    size_t start = at;
    while (start > 0 && sdp[start - 1] != '\r' && sdp[start - 1] != '\n')
        --start;
    // A name on the text's first line gives -1.
    if (start == 0)
        return -1;
    std::string head = sdp.substr(start, at - start);
    // Spaces are removed before the prefix test. For "a=rtpmap: 101 telephone-event/8000", head
    // becomes "a=rtpmap:101", and the result is 101.
    head.erase(std::remove(head.begin(), head.end(), ' '), head.end());
    if (head.rfind("a=rtpmap:", 0) != 0)
        return -1;
    return Number(Trimmed(head.substr(9), " \n\t"));
}

uint32_t ZelFindFmtpFrame(const char* text, int32_t payload, uint32_t defaultValue)
{
    if (text == nullptr)
        return defaultValue;
    const std::string sdp(text);
    const std::string key = "a=fmtp:" + std::to_string(payload);
    // Each occurrence is tried until one stands at a line start with no digit after the payload.
    // The first such line decides, even when it has no frame.
    for (size_t at = FindNoCase(sdp, key); at != std::string::npos; at = FindNoCase(sdp, key, at + 1)) {
        const size_t after = at + key.size();
        // "a=fmtp:9" must not be taken for "a=fmtp:97".
        if (!AtLineStart(sdp, at) || (after < sdp.size() && sdp[after] >= '0' && sdp[after] <= '9'))
            continue;
        std::string line = sdp.substr(after, LineEnd(sdp, after) - after);
        line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
        // Example: " mode=30; frame=20" after "a=fmtp:97" loses its spaces to "mode=30;frame=20",
        // and the value read up to ';' or the line end is 20.
        const size_t frame = FindNoCase(line, "frame=");
        if (frame == std::string::npos)
            return defaultValue;
        const size_t valueStart = frame + 6;
        const int32_t value = Number(line.substr(valueStart, line.find(';', valueStart) - valueStart));
        return value < 0 ? defaultValue : static_cast<uint32_t>(value);
    }
    return defaultValue;
}

TZelSDPRemote ZelReadSDP(const char* text, const std::vector<TZelSDPCodec>& codecs)
{
    TZelSDPRemote remote;
    // Sized to the table before anything else, so even a null text gives one unmatched entry per
    // codec.
    remote.matches.resize(codecs.size());
    if (text == nullptr)
        return remote;
    const std::string sdp(text);
    bool audioSeen = false;
    for (size_t at = sdp.find("m="); at != std::string::npos; at = sdp.find("m=", at + 2)) {
        // An "m=" inside a line, as in an attribute value, is skipped, while position 0 is
        // accepted here.
        if (at != 0 && !AtLineStart(sdp, at))
            continue;
        const std::string line = sdp.substr(at + 2, LineEnd(sdp, at) - at - 2);
        // "m=<media> <port> <proto> <formats>"
        TZelSDPRemote::MediaLine media;
        // Missing fields clamp to the line size and stay empty. The port between the first two
        // spaces is not kept here.
        const size_t portStart = std::min(line.find(' '), line.size());
        const size_t protoStart = std::min(line.find(' ', portStart + 1), line.size());
        const size_t formatsStart = std::min(line.find(' ', protoStart + 1), line.size());
        media.media = line.substr(0, portStart);
        if (protoStart < line.size())
            media.proto = line.substr(protoStart + 1, formatsStart - protoStart - 1);
        if (formatsStart < line.size())
            media.formats = line.substr(formatsStart + 1);
        // audioLine records the index of the first audio m line only, and the answer writer puts
        // its own audio section in that place.
        if (!audioSeen && media.media == "audio") {
            audioSeen = true;
            remote.audioLine = remote.mediaLines.size();
        }
        remote.mediaLines.push_back(media);
    }
    // The address and port come from the first c= and the first m=audio in the whole text, not
    // from the audio section. Without a c= line, nothing after this is read.
    const size_t c = FindNoCase(sdp, "c=IN IP4 ");
    if (c == std::string::npos)
        return remote;
    const size_t addressStart = c + 9;
    const size_t addressEnd = sdp.find_first_of("/\r\n", addressStart);
    // An address with no '/', CR or LF after it is not taken, which leaves hasAddress false.
    if (addressEnd == std::string::npos)
        return remote;
    remote.hasAddress = true;
    remote.address = sdp.substr(addressStart, addressEnd - addressStart).c_str();

    const size_t m = sdp.find("m=audio ");
    if (m == std::string::npos)
        return remote;
    remote.hasMedia = true;
    const size_t portStart = m + 8;
    const size_t portEnd = sdp.find(' ', portStart);
    // With no space after the port, the number text is empty, which gives -1 and port 0, and the
    // payload list is empty.
    const int32_t port =
        Number(sdp.substr(portStart, portEnd == std::string::npos ? 0 : portEnd - portStart));
    remote.port = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
    const size_t listStart = portEnd == std::string::npos ? LineEnd(sdp, portStart) : portEnd;
    // Padding with spaces lets each payload be found as a whole word. In " 0 8 101 " the search
    // for " 8 " lands at offset 2, and that offset serves as the offerer's preference rank.
    const std::string list = " " + sdp.substr(listStart, LineEnd(sdp, listStart) - listStart) + " ";

    remote.telephoneEvent = ZelFindRtpmapPayload(text, "telephone-event/8000");
    for (size_t i = 0; i < codecs.size(); ++i) {
        const TZelSDPCodec& codec = codecs[i];
        TZelSDPRemote::Match& match = remote.matches[i];
        int32_t payload = codec.rtpmap.IsEmpty() ? -1 : ZelFindRtpmapPayload(text, codec.rtpmap.GetString());
        // Without an rtpmap match, the table's static payload is used; a dynamic number from 96 to
        // 127 needs an rtpmap.
        if (payload < 0 && codec.payload >= 0 && (codec.payload < 96 || codec.payload > 127))
            payload = codec.payload;
        // Codecs whose internal id is 4 or 18 are never matched.
        if (payload < 0 || codec.internal == 4 || codec.internal == 18)
            continue;
        const size_t at = list.find(" " + std::to_string(payload) + " ");
        if (at == std::string::npos)
            continue;
        match.offered = true;
        match.position = static_cast<int32_t>(at);
        match.payload = payload;
        match.frame = ZelFindFmtpFrame(text, payload, 0);
    }

    // The direction of the media, from its attribute lines.
    struct {
        const char* name;
        EZelSDPDirection direction;
    } const directions[] = {{"a=sendonly", EZelSDPDirection::SendOnly},
                            {"a=recvonly", EZelSDPDirection::RecvOnly},
                            {"a=inactive", EZelSDPDirection::Inactive}};
    // The three attributes are tried in this order, and a later one found overrides an earlier
    // one. Without any of them, direction keeps its default.
    for (const auto& d : directions) {
        for (size_t at = FindNoCase(sdp, d.name); at != std::string::npos;
             at = FindNoCase(sdp, d.name, at + 1)) {
            const size_t end = at + std::strlen(d.name);
            if (AtLineStart(sdp, at) && (end == sdp.size() || sdp[end] == '\r' || sdp[end] == '\n')) {
                remote.direction = d.direction;
                break;
            }
        }
    }
    return remote;
}

int32_t ZelChooseSDPCodec(const TZelSDPRemote& remote, const std::vector<TZelSDPCodec>& codecs)
{
    uint32_t allowedCount = 0;
    for (const TZelSDPCodec& codec : codecs)
        allowedCount += codec.allowed ? 1 : 0;
    int32_t chosen = -1;
    int32_t best = -1;
    for (size_t i = 0; i < codecs.size() && i < remote.matches.size(); ++i) {
        const TZelSDPRemote::Match& match = remote.matches[i];
        // The allowed flag filters only when two or more codecs are allowed. With one or none
        // allowed, any offered codec may be chosen.
        if (!match.offered || (!codecs[i].allowed && allowedCount >= 2))
            continue;
        // The smallest offset in the offer's list wins, and on a tie the earlier table entry
        // stays. The result is the internal id, or -1 when nothing matched.
        if (best < 0 || match.position < best) {
            best = match.position;
            chosen = codecs[i].internal;
        }
    }
    return chosen;
}

std::vector<size_t> ZelSDPOfferList(const TZelSDPLocal& local, std::vector<TZelSDPCodec> codecs)
{
    return OfferList(local, codecs);
}

CQzString ZelWriteSDPOffer(const TZelSDPLocal& local, std::vector<TZelSDPCodec> codecs)
{
    const std::vector<size_t> list = OfferList(local, codecs);
    std::string text = Head(local, local.hold);
    // The m line follows the offer list's order, then the DTMF payload unless the offer is basic.
    for (size_t i : list)
        text += " " + std::to_string(codecs[i].payload);
    if (!local.basic)
        text += " " + std::to_string(local.dtmfPayload);
    text += "\r\n";
    // The rtpmap lines follow the table, not the m line.
    for (size_t i = 0; i < codecs.size(); ++i) {
        // For a list [2, 0], entry 2's payload comes first on the m line, while the rtpmap lines
        // come for entry 0 and then entry 2.
        if (std::find(list.begin(), list.end(), i) != list.end())
            text +=
                "a=rtpmap:" + std::to_string(codecs[i].payload) + " " + codecs[i].rtpmap.GetString() + "\r\n";
    }
    if (!local.basic) {
        const std::string d = std::to_string(local.dtmfPayload);
        text += "a=rtpmap:" + d + " telephone-event/8000\r\n";
        text += "a=fmtp:" + d + " 0-15\r\n";
    }
    return CQzString(text.c_str());
}

bool ZelWriteSDPAnswer(const TZelSDPLocal& local, std::vector<TZelSDPCodec> codecs,
                       const TZelSDPRemote& offer, CQzString& out)
{
    // out is emptied first, so a false return leaves it empty.
    out.Empty();
    // The matches must be indexed like the table; a size mismatch returns false.
    if (offer.matches.size() != codecs.size())
        return false;
    // The codecs we would offer that the offer holds, the chosen first, then in the
    // offerer's order.
    TZelSDPLocal unlimited = local;
    // basic is cleared here so the full list is matched; the limit of one is applied after
    // sorting.
    unlimited.basic = false;
    std::vector<size_t> common;
    for (size_t i : OfferList(unlimited, codecs)) {
        if (offer.matches[i].offered)
            common.push_back(i);
    }
    const int32_t chosen = local.chosen;
    std::stable_sort(common.begin(), common.end(), [&](size_t a, size_t b) {
        const bool aChosen = codecs[a].internal == chosen;
        const bool bChosen = codecs[b].internal == chosen;
        if (aChosen != bChosen)
            return aChosen;
        return offer.matches[a].position < offer.matches[b].position;
    });
    if (common.empty())
        return false;
    if (local.basic)
        common.resize(1);
    const bool events = !local.basic && offer.telephoneEvent >= 0;

    // An answer never carries the hold address.
    const std::string head = Head(local, false);
    const size_t mLine = head.find("m=audio ");
    std::string text = head;
    // The payload numbers are the offerer's, not the table's, so a dynamic number follows the
    // offer.
    for (size_t i : common)
        text += " " + std::to_string(offer.matches[i].payload);
    if (events)
        text += " " + std::to_string(offer.telephoneEvent);
    text += "\r\n";
    for (size_t i : common)
        text += "a=rtpmap:" + std::to_string(offer.matches[i].payload) + " " + codecs[i].rtpmap.GetString() +
                "\r\n";
    if (events) {
        const std::string d = std::to_string(offer.telephoneEvent);
        text += "a=rtpmap:" + d + " telephone-event/8000\r\n";
        text += "a=fmtp:" + d + " 0-15\r\n";
    }
    // The direction is mirrored: a send-only offer gets recvonly and the reverse, while inactive
    // stays inactive.
    switch (offer.direction) {
    case EZelSDPDirection::SendOnly:
        text += "a=recvonly\r\n";
        break;
    case EZelSDPDirection::RecvOnly:
        text += "a=sendonly\r\n";
        break;
    case EZelSDPDirection::Inactive:
        text += "a=inactive\r\n";
        break;
    case EZelSDPDirection::SendRecv:
        break;
    }
    // Every m line of the offer is answered in its place; those we do not take with port 0.
    if (offer.mediaLines.size() > 1) {
        // The text up to our m line is the session part. The audio m line keeps its attributes
        // after it, and each other m line is echoed with port 0.
        std::string answer = text.substr(0, mLine);
        for (size_t i = 0; i < offer.mediaLines.size(); ++i) {
            const TZelSDPRemote::MediaLine& media = offer.mediaLines[i];
            if (i == offer.audioLine)
                answer += text.substr(mLine);
            else
                answer += "m=" + media.media + " 0 " + media.proto + (media.formats.empty() ? "" : " ") +
                          media.formats + "\r\n";
        }
        text = answer;
    }
    out = text.c_str();
    return true;
}

uint16_t ZelSDPPort(bool sendInternal, uint16_t localPort, uint16_t externalPort)
{
    // The external port is used only when internal sending is off and an external port is known.
    if (sendInternal || externalPort == 0)
        return localPort;
    return externalPort;
}
