/*
 * Tests the packet layer of the codec library. An encoder state set to a codec id wraps its frames
 * in a 5-byte header: two sequence bytes, the codec id (whose top bit marks enciphering) and a
 * big-endian total length, followed by a big-endian sample count. A decoder state takes the codec
 * from each packet's header and keeps the last sequence number it accepted. The tests cover frame
 * sizes per id, refusal to write into too little room, sequence gaps and late or wrapped packets,
 * malformed input, the headerless single-packet calls, the process-wide quality hints and the
 * sample-rate converter.
 */
#include <gtest/gtest.h>

#include <vector>

#include "QzCodec/QzCodec.h"
#include "QzCodec/pvc/PvcCoder.h"
#include "QzCodec/pvc/PvcState.h"
#include "tests/QzCodec/CoderTestUtil.h"
#include "tests/QzCodec/Speech.h"

namespace
{

// Returns a pointer into the shared test sentence at sample `at`; callers read forward from there.
const int16_t* Speech(size_t at)
{
    return TestSpeech().data() + at;
}

// Decodes one packet into a buffer of exactly `capacity` samples, so an overrun lands outside it.
// When `out` is given, the whole buffer is copied there, including any samples past the returned
// count. A refused packet returns 0.
int32_t Decode(std::vector<uint8_t> packet, PvcCodecState* decoder, int32_t capacity = 960,
               std::vector<int16_t>* out = nullptr)
{
    std::vector<int16_t> samples(static_cast<size_t>(capacity));
    const int32_t made = pvcPacketDecode(packet.data(), static_cast<int32_t>(packet.size()), samples.data(),
                                         capacity, nullptr, decoder);
    if (out != nullptr)
        *out = samples;
    return made;
}

// pvcEncStateSetCodec returns the samples per frame for ids that code and 0 for the rest. In every
// row the id is stored anyway, as pvcDecStateGetCodec on the same state shows: starting from 5, a
// call with 200 leaves 200. A null state gives -1.
TEST(PacketCoder, SetCodecGivesTheFrameSizeOrRefusesCodersNotBuilt)
{
    struct Case {
        int32_t id;
        int32_t frame;
        int32_t stored; // the id afterwards, starting from 5
    } cases[] = {
        {2, 160, 2}, {6, 320, 6}, {7, 250, 7},   {3, 160, 3}, {4, 0, 4},   {5, 0, 5},     {11, 0, 11},
        {12, 0, 12}, {0, 0, 0},   {200, 0, 200}, {8, 240, 8}, {9, 360, 9}, {10, 480, 10}, {1, 180, 1},
    };
    // A fresh encoder on id 5 for each row, so a refused id can be seen overwriting the previous
    // one.
    for (const Case& c : cases) {
        PvcStatePtr state = NewEncoder(5);
        EXPECT_EQ(pvcEncStateSetCodec(state.get(), c.id), c.frame) << c.id;
        EXPECT_EQ(pvcDecStateGetCodec(state.get()), c.stored) << c.id;
    }
    EXPECT_EQ(pvcEncStateSetCodec(nullptr, 3), -1);
}

// For ids 0, 12 and 200 both encode entry points return 0, and the 0xEE fill shows that no byte of
// the output was touched.
TEST(PacketCoder, UnknownIdsCodeNothing)
{
    for (int32_t id : {0, 12, 200}) {
        PvcStatePtr state = NewEncoder(id);
        std::vector<uint8_t> out(2000, 0xEE);
        EXPECT_EQ(pvcPacketEncode(out.data(), 320, Speech(0), 2000, nullptr, state.get()), 0) << id;
        EXPECT_EQ(QzSinglePacketEncode(out.data(), 320, Speech(0), 2000, nullptr, state.get()), 0) << id;
        EXPECT_EQ(out, std::vector<uint8_t>(2000, 0xEE)) << id;
    }
}

TEST(PacketCoder, GsmPacketCodesWholeFramesOnly)
{
    PvcStatePtr a = NewEncoder(3);
    PvcStatePtr b = NewEncoder(3);
    // GSM (id 3) codes 160 samples into 33 bytes, so 330 samples make two frames. The last 10
    // samples are dropped, and the bytes match the 320-sample packet exactly.
    const std::vector<uint8_t> whole = EncodePacket(a.get(), Speech(1000), 320);
    const std::vector<uint8_t> more = EncodePacket(b.get(), Speech(1000), 330);
    // 66 payload bytes plus 7 header and count bytes give the length field's 73.
    ASSERT_EQ(whole.size(), 5u + 2 + 66);
    EXPECT_EQ(more, whole);
    // sequence 0, codec 3, length 73, count 320
    EXPECT_EQ(std::vector<uint8_t>(whole.begin(), whole.begin() + 7),
              (std::vector<uint8_t>{0x00, 0x00, 0x03, 0x00, 73, 0x01, 0x40}));
    EXPECT_EQ(pvcPacketIsVoice(whole.data(), static_cast<int32_t>(whole.size())), 1);
    // Fewer samples than a frame: nothing to send.
    std::vector<uint8_t> out(100, 0xEE);
    // 159 samples is short of one 160-sample frame, so nothing is written and 0 is returned.
    EXPECT_EQ(pvcPacketEncode(out.data(), 159, Speech(0), 100, nullptr, a.get()), 0);
}

// Each row is tried first with one byte too few, which must return 0 and leave the buffer as it
// was, and then with the exact size. The ADPCM rows (id 4) carry 3 state bytes before the codes,
// at two codes per byte: 10 samples need 5 code bytes and 11 need 6. G.711 takes one byte per
// sample.
TEST(PacketCoder, EncodeWritesNothingWhenThePacketDoesNotFit)
{
    struct Case {
        int32_t id;
        int32_t samples;
        int32_t packetBytes;
    } cases[] = {
        {3, 160, 5 + 2 + 33},   {3, 480, 5 + 2 + 99},  {4, 10, 5 + 2 + 3 + 5},
        {4, 11, 5 + 2 + 3 + 6}, {5, 100, 5 + 2 + 100}, {11, 1, 5 + 2 + 1},
    };
    for (const Case& c : cases) {
        PvcStatePtr state = NewEncoder(c.id);
        std::vector<uint8_t> out(static_cast<size_t>(c.packetBytes - 1), 0xEE);
        EXPECT_EQ(
            pvcPacketEncode(out.data(), c.samples, Speech(2000), c.packetBytes - 1, nullptr, state.get()), 0)
            << c.id;
        EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xEE)) << c.id;
        out.assign(static_cast<size_t>(c.packetBytes), 0xEE);
        EXPECT_EQ(pvcPacketEncode(out.data(), c.samples, Speech(2000), c.packetBytes, nullptr, state.get()),
                  c.packetBytes)
            << c.id;
        // The failed attempt did not use up a sequence number.
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out[1], 0);
    }
}

TEST(PacketCoder, CountsBeyondSixteenBitsAreRefused)
{
    // The count field is 16 bits: 70000 samples are refused, while 65535, the largest count it
    // holds, is accepted.
    PvcStatePtr state = NewEncoder(5);
    std::vector<int16_t> samples(70000, 0);
    std::vector<uint8_t> out(80000);
    EXPECT_EQ(pvcPacketEncode(out.data(), 70000, samples.data(), 80000, nullptr, state.get()), 0);
    EXPECT_EQ(pvcPacketEncode(out.data(), 65535, samples.data(), 80000, nullptr, state.get()), 5 + 2 + 65535);
}

TEST(PacketCoder, RoundTripPerCodec)
{
    struct Case {
        int32_t id;
        int32_t samples;
    } cases[] = {{3, 480}, {4, 333}, {5, 160}, {11, 240}};
    // Only the encoder is told the codec. The decoder learns it from the header and reports it
    // afterwards. The odd count of 333 for ADPCM decodes back to exactly 333 samples.
    for (const Case& c : cases) {
        PvcStatePtr encoder = NewEncoder(c.id);
        PvcStatePtr decoder = NewDecoder();
        std::vector<int16_t> out;
        EXPECT_EQ(Decode(EncodePacket(encoder.get(), Speech(6000), c.samples), decoder.get(), 960, &out),
                  c.samples)
            << c.id;
        EXPECT_EQ(pvcDecStateGetCodec(decoder.get()), c.id);
    }
}

// G.711 is checked bit for bit. Each payload byte must equal the per-sample law encoding of the
// input, and each decoded sample the law's value for that byte.
TEST(PacketCoder, G711PacketsDecodeToTheLawsValues)
{
    struct Case {
        int32_t id;
        int16_t (*decode)(uint8_t);
        uint8_t (*encode)(int16_t);
    } cases[] = {{5, QzULawToLinearSample, QzLinearToULawSample},
                 {11, QzALawToLinearSample, QzLinearToALawSample}};
    for (const Case& c : cases) {
        PvcStatePtr encoder = NewEncoder(c.id);
        const std::vector<uint8_t> packet = EncodePacket(encoder.get(), Speech(7000), 160);
        ASSERT_EQ(packet.size(), 5u + 2 + 160);
        for (int i = 0; i < 160; ++i)
            ASSERT_EQ(packet[7 + i], c.encode(Speech(7000)[i]));
        PvcStatePtr decoder = NewDecoder();
        std::vector<int16_t> out;
        ASSERT_EQ(Decode(packet, decoder.get(), 160, &out), 160);
        for (int i = 0; i < 160; ++i)
            ASSERT_EQ(out[i], c.decode(packet[7 + i]));
    }
}

// Packets 7, 8, 10: the gap before 10 restarts the decoder; 9 arriving after 10 is late.
TEST(PacketCoder, SequenceGapResetsAndLatePacketsAreDropped)
{
    PvcStatePtr encoder = NewEncoder(3);
    std::vector<std::vector<uint8_t>> packets;
    // A fresh encoder numbers these eleven 160-sample packets from 0 to 10.
    for (int i = 0; i < 11; ++i)
        packets.push_back(EncodePacket(encoder.get(), Speech(8000 + 160 * static_cast<size_t>(i)), 160));
    PvcStatePtr decoder = NewDecoder();
    std::vector<int16_t> after7, ten, tenFresh, eight, eightFresh;
    // 7 and then 8 arrive in order. 10 then skips 9, so the decoder restarts before decoding it,
    // and its output matches a new decoder's.
    ASSERT_EQ(Decode(packets[7], decoder.get(), 960, &after7), 160);
    ASSERT_EQ(Decode(packets[8], decoder.get(), 960, &eight), 160);
    ASSERT_EQ(Decode(packets[10], decoder.get(), 960, &ten), 160);
    // 9 is older than the last accepted 10, so it is dropped.
    EXPECT_EQ(Decode(packets[9], decoder.get()), 0);
    EXPECT_EQ(Decode(packets[10], decoder.get()), 160); // the same number again is not late

    PvcStatePtr fresh = NewDecoder();
    ASSERT_EQ(Decode(packets[10], fresh.get(), 960, &tenFresh), 160);
    EXPECT_EQ(ten, tenFresh); // decoded from a restarted decoder
    PvcStatePtr fresh8 = NewDecoder();
    ASSERT_EQ(Decode(packets[8], fresh8.get(), 960, &eightFresh), 160);
    EXPECT_NE(eight, eightFresh); // 8 followed 7 without a restart
}

TEST(PacketCoder, SequenceIsASerialNumberAcrossTheWrap)
{
    PvcStatePtr encoder = NewEncoder(5);
    // Writing the state's sequence field directly sets the number of the next packet: 65533, 65534
    // and 65535, then packets[3] wraps to 0.
    encoder->sequence = 65533;
    PvcStatePtr decoder = NewDecoder();
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < 6; ++i)
        packets.push_back(EncodePacket(encoder.get(), Speech(100), 160));
    EXPECT_EQ(packets[3][0], 0);
    EXPECT_EQ(packets[3][1], 0);
    // The comparison is circular, so 0, 1 and 2 count as newer than 65535.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(Decode(packets[i], decoder.get()), 160) << i; // 65533 ... 65535, 0, 1, 2
    EXPECT_EQ(Decode(packets[1], decoder.get()), 0);            // 65534 is older than 2
}

TEST(PacketCoder, FirstPacketIsAcceptedWhateverItsNumber)
{
    // The first packet to a fresh decoder is always accepted, and the second is judged against it.
    // 39999 is one behind and is dropped. 60000 is ahead and is kept. 65535 after 0 is one behind
    // across the wrap, and 0 after 65535 is one ahead.
    struct Case {
        uint16_t first;
        uint16_t then;
        int32_t thenSamples;
    } cases[] = {
        {40000, 39999, 0}, {40000, 40001, 160}, {40000, 60000, 160}, {0, 65535, 0}, {65535, 0, 160},
    };
    for (const Case& c : cases) {
        PvcStatePtr encoder = NewEncoder(5);
        PvcStatePtr decoder = NewDecoder();
        encoder->sequence = c.first;
        EXPECT_EQ(Decode(EncodePacket(encoder.get(), Speech(100), 160), decoder.get()), 160) << c.first;
        encoder->sequence = c.then;
        EXPECT_EQ(Decode(EncodePacket(encoder.get(), Speech(100), 160), decoder.get()), c.thenSamples)
            << c.first << " then " << c.then;
    }
}

// Every malformed packet decodes to nothing; the buffers are sized exactly, so a read or
// write past them is caught by the address sanitizer.
TEST(PacketCoder, MalformedPacketsYieldNoSamples)
{
    // These three source packets hold GSM with 320 samples (two frames), ADPCM with 10 samples and
    // u-law with 100 samples (107 bytes). The malformed cases are built from them.
    PvcStatePtr gsmEncoder = NewEncoder(3);
    const std::vector<uint8_t> gsm = EncodePacket(gsmEncoder.get(), Speech(9000), 320);
    PvcStatePtr adpcmEncoder = NewEncoder(4);
    const std::vector<uint8_t> adpcm = EncodePacket(adpcmEncoder.get(), Speech(9000), 10);
    PvcStatePtr ulawEncoder = NewEncoder(5);
    const std::vector<uint8_t> ulaw = EncodePacket(ulawEncoder.get(), Speech(9000), 100);

    // Returns a copy of `p` with `bytes` written from offset `at`.
    auto with = [](std::vector<uint8_t> p, size_t at, std::vector<uint8_t> bytes) {
        for (size_t i = 0; i < bytes.size(); ++i)
            p[at + i] = bytes[i];
        return p;
    };
    // Truncates a copy to `size`. With `fixLength`, it also rewrites the big-endian length field
    // so the header agrees, so that only the checks on the payload are left to reject the packet.
    auto cut = [](std::vector<uint8_t> p, size_t size, bool fixLength) {
        p.resize(size);
        if (fixLength) {
            p[3] = static_cast<uint8_t>(size >> 8);
            p[4] = static_cast<uint8_t>(size);
        }
        return p;
    };
    // Each row gives the bytes, the decode room and the samples expected. For example, 0x01E0 asks
    // for 480 samples from two GSM frames, and 0x00AA is 170, not a multiple of 160.
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        int32_t capacity;
        int32_t samples;
    } cases[] = {
        {"empty", {}, 960, 0},
        {"shorter than the header", {0, 0, 5, 0, 4}, 960, 0},
        {"length field beyond the bytes given", with(ulaw, 3, {0, 108}), 960, 0},
        {"length field far beyond", with(ulaw, 3, {0xFF, 0xFF}), 960, 0},
        {"header only", cut(ulaw, 5, true), 960, 0},
        {"half a count", cut(ulaw, 6, true), 960, 0},
        {"count of zero", with(cut(ulaw, 7, true), 5, {0, 0}), 960, 0},
        {"GSM count beyond its frames", with(gsm, 5, {0x01, 0xE0}), 960, 0},
        {"GSM one frame for two", cut(gsm, 5 + 2 + 33, true), 960, 0},
        {"GSM trailing partial frame", cut(gsm, 5 + 2 + 33 + 20, true), 160, 0},
        {"GSM count off the frame grid", with(gsm, 5, {0x00, 0xAA}), 170, 0},
        {"GSM bad frame signature", with(gsm, 7 + 33, {0x00}), 960, 0},
        {"GSM room below the count", gsm, 319, 0},
        {"ADPCM start index 89", with(adpcm, 9, {89}), 960, 0},
        {"ADPCM start index 255", with(adpcm, 9, {255}), 960, 0},
        {"ADPCM codes short of the count", with(adpcm, 5, {0, 12}), 960, 0},
        {"ADPCM without its state", with(cut(adpcm, 8, true), 5, {0, 1}), 960, 0},
        {"G.711 bytes short of the count", with(ulaw, 5, {0, 101}), 960, 0},
        {"G.711 room below the count", ulaw, 99, 0},
        {"codec id 0", with(ulaw, 2, {0}), 960, 0},
        {"codec id 12", with(ulaw, 2, {12}), 960, 0},
        {"codec id 127 enciphered", with(ulaw, 2, {0xFF}), 960, 0},
        // Any bytes are LPC-10 frames: 100 u-law bytes hold 14 of them.
        {"u-law bytes read as LPC-10", with(ulaw, 2, {1}), 960, 100},
        // Decodable: trailing bytes past the last whole frame are left alone.
        {"GSM extra bytes after the frames",
         [&] {
             // Appends 20 zero bytes to the GSM packet and sets the length to 93 + 20 = 113, which
             // fits in the low length byte.
             std::vector<uint8_t> p = gsm;
             p.resize(gsm.size() + 20, 0);
             p[3] = 0;
             p[4] = static_cast<uint8_t>(p.size());
             return p;
         }(),
         320, 320},
        {"G.711 room exactly the count", ulaw, 100, 100},
    };
    for (const Case& c : cases) {
        // Each row uses a new decoder so no sequence number carries over, and an empty packet is
        // passed as a null pointer.
        PvcStatePtr decoder = NewDecoder();
        std::vector<uint8_t> packet = c.packet;
        std::vector<int16_t> out(static_cast<size_t>(c.capacity));
        EXPECT_EQ(pvcPacketDecode(packet.empty() ? nullptr : packet.data(),
                                  static_cast<int32_t>(packet.size()), out.data(), c.capacity, nullptr,
                                  decoder.get()),
                  c.samples)
            << c.what;
    }
}

TEST(PacketCoder, IsVoiceNeedsAKnownIdAndTheExactLength)
{
    // A 20-sample u-law packet is 5 + 2 + 20 = 27 bytes.
    PvcStatePtr encoder = NewEncoder(5);
    const std::vector<uint8_t> packet = EncodePacket(encoder.get(), Speech(0), 20);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t length;
        int32_t voice;
    } cases[] = {
        {"whole packet", packet, 27, 1},
        {"four bytes", {0, 0, 5, 0, 4}, 4, 0},
        {"length one less than the field", packet, 26, 0},
        {"length one more than the field",
         [&] {
             std::vector<uint8_t> p = packet;
             p.push_back(0);
             return p;
         }(),
         28, 0},
        {"id 0", {0, 0, 0, 0, 5}, 5, 0},
        {"id 12", {0, 0, 12, 0, 5}, 5, 0},
        {"enciphered id 11", {0, 0, 0x8B, 0, 5}, 5, 1},
    };
    // The rows show that the given length must equal the length field exactly and the id must be
    // known. The enciphered bit is ignored when judging the id: 0x8B is id 11 with the top bit
    // set.
    for (const Case& c : cases)
        EXPECT_EQ(pvcPacketIsVoice(c.bytes.data(), c.length), c.voice) << c.what;
    EXPECT_EQ(pvcPacketIsVoice(nullptr, 5), 0);
}

TEST(PacketCoder, EncipheredBitWithoutAKeyDecodesTheBytesAsTheyStand)
{
    PvcStatePtr encoder = NewEncoder(5);
    std::vector<uint8_t> packet = EncodePacket(encoder.get(), Speech(500), 160);
    std::vector<int16_t> plain, marked;
    PvcStatePtr a = NewDecoder();
    PvcStatePtr b = NewDecoder();
    ASSERT_EQ(Decode(packet, a.get(), 160, &plain), 160);
    // Sets the enciphered bit. With no key passed (nullptr), the payload is decoded as it stands
    // and matches the plain decode.
    packet[2] |= 0x80;
    ASSERT_EQ(Decode(packet, b.get(), 160, &marked), 160);
    EXPECT_EQ(plain, marked);
}

TEST(PacketCoder, NoCipherBuiltInGivesNoKey)
{
    // A null passphrase never gives a key. When no cipher plugin is present, no passphrase gives
    // one either.
    EXPECT_EQ(pvcNewEncryptionKey(nullptr), nullptr);
    if (PvcPlugins().Cipher() == nullptr) {
        EXPECT_EQ(pvcNewEncryptionKey("secret"), nullptr);
    }
}

// Single packets have no header or count. A row's `bytes` is the payload written and `room` is the
// least buffer accepted. GSM and ADPCM need exactly their bytes (ADPCM: 3 state bytes + 80), while
// u-law, A-law and the CELP ids need two more.
TEST(PacketCoder, SinglePacketRoomPerCodec)
{
    struct Case {
        int32_t id;
        int32_t samples;
        int32_t bytes;
        int32_t room; // the least the encoder accepts
    } cases[] = {
        {3, 160, 33, 33},
        {3, 330, 66, 66},
        {4, 160, 83, 83},
        {4, 7, 7, 7},
        {5, 160, 160, 162},
        {11, 50, 50, 52},
        // CELP asks two bytes beyond its frames.
        {8, 240, 17, 19},
        {10, 1000, 34, 36},
    };
    for (const Case& c : cases) {
        PvcStatePtr encoder = NewEncoder(c.id);
        std::vector<uint8_t> out(static_cast<size_t>(c.room), 0xEE);
        EXPECT_EQ(
            QzSinglePacketEncode(out.data(), c.samples, Speech(300), c.room - 1, nullptr, encoder.get()), 0)
            << c.id;
        EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xEE)) << c.id;
        // The refused call must not advance the sequence; the accepted one advances it by one.
        EXPECT_EQ(encoder->sequence, 0) << c.id;
        EXPECT_EQ(QzSinglePacketEncode(out.data(), c.samples, Speech(300), c.room, nullptr, encoder.get()),
                  c.bytes)
            << c.id;
        EXPECT_EQ(encoder->sequence, 1) << c.id;
    }
}

TEST(PacketCoder, SingleDecodeStopsAtTheLastWholeFrameAndTheRoom)
{
    PvcStatePtr encoder = NewEncoder(3);
    std::vector<uint8_t> payload(3 * 33 + 10, 0);
    // Three GSM frames, 99 bytes. The buffer's 10 extra zero bytes serve the trailing-bytes row.
    ASSERT_EQ(QzSinglePacketEncode(payload.data(), 480, Speech(0), 99, nullptr, encoder.get()), 99);
    struct Case {
        int32_t length;
        int32_t capacity;
        int32_t samples;
    } cases[] = {{99, 480, 480}, {99 + 10, 480, 480}, {99, 320, 320}, {99, 479, 320},
                 {32, 160, 0},   {0, 160, 0},         {99, 0, 0}};
    for (const Case& c : cases) {
        PvcStatePtr decoder = NewDecoder();
        // A single packet carries no codec id, so the decoder must be set to GSM first.
        ASSERT_TRUE(pvcDecStateSetCodec(decoder.get(), 3));
        std::vector<uint8_t> bytes(payload.begin(), payload.begin() + c.length);
        std::vector<int16_t> out(static_cast<size_t>(c.capacity));
        EXPECT_EQ(QzSinglePacketDecode(0, bytes.empty() ? nullptr : bytes.data(), c.length, out.data(),
                                       c.capacity, nullptr, decoder.get()),
                  c.samples)
            << c.length << "/" << c.capacity;
    }
    // A state without a codec decodes nothing.
    PvcStatePtr blank = NewDecoder();
    std::vector<int16_t> out(480);
    EXPECT_EQ(QzSinglePacketDecode(0, payload.data(), 99, out.data(), 480, nullptr, blank.get()), 0);
}

TEST(PacketCoder, HintsSetTheProcessWideQuality)
{
    struct Case {
        int32_t hint, value;
        int32_t ltpCut, celpSearch; // from the start of hint 3
    } cases[] = {{1, 0, 0, 256}, {2, 0, 1, 128}, {3, 0, 1, 32},
                 {4, 64, 1, 64}, {5, 99, 1, 32}, {0, 7, 1, 32}};
    for (const Case& c : cases) {
        // Every row first resets to hint 3 (ltpCut 1, search 32), so each row shows only what its
        // own hint changes. Hint 4 takes its value as the search, 5 leaves 32 whatever its value,
        // and 0 changes nothing.
        pvcHint(3, 0);
        pvcHint(c.hint, c.value);
        EXPECT_EQ(PvcHintLtpCut(), c.ltpCut) << c.hint;
        EXPECT_EQ(PvcHintCelpSearch(), c.celpSearch) << c.hint;
    }
    // These settings are process-wide, so the test leaves hint 1's values in place when it ends.
    pvcHint(1, 0);
}

TEST(RateConverter, RefusesZeroAndOverflowingRates)
{
    // Zero rates are refused. Per the table, 65536 × 65536 (one past the 32-bit range) is refused
    // while 65535 × 65537 (its largest value) is made.
    struct Case {
        uint32_t in, out;
        bool made;
    } cases[] = {{0, 8000, false},     {8000, 0, false},    {65536, 65536, false}, {4294967295u, 2, false},
                 {65535, 65537, true}, {8000, 16000, true}, {44100, 8000, true}};
    for (const Case& c : cases) {
        PvcRateState* rate = pvcNewRate(c.in, c.out);
        EXPECT_EQ(rate != nullptr, c.made) << c.in << " -> " << c.out;
        pvcDeleteRate(rate);
    }
}

TEST(RateConverter, InterpolatesBetweenInputs)
{
    struct Case {
        uint32_t in, out;
        std::vector<int16_t> input;
        uint32_t room;
        std::vector<int16_t> output;
        uint32_t used;
    } cases[] = {
        {8000, 16000, {100, 200, 300, 400}, 100, {100, 50, 100, 150, 200, 250, 300, 350}, 4},
        {16000, 8000, {10, 20, 30, 40, 50, 60}, 100, {10, 20, 40}, 6},
        {8000, 16000, {100, 200, 300, 400}, 3, {100, 50, 100}, 1},
        {8000, 8000, {5, -5, 7}, 100, {5, 5, -5}, 3},
    };
    for (const Case& c : cases) {
        PvcRateState* rate = pvcNewRate(c.in, c.out);
        std::vector<int16_t> out(c.room);
        uint32_t inputs = static_cast<uint32_t>(c.input.size());
        uint32_t outputs = c.room;
        // On entry `inputs` and `outputs` hold what is offered and the room. On return they hold
        // the inputs used and the samples made, and the return value equals the latter. In the
        // third row, room 3 stops the doubler after one input.
        const int32_t made = pvcRateFlow(rate, c.input.data(), out.data(), &inputs, &outputs);
        out.resize(outputs);
        EXPECT_EQ(made, static_cast<int32_t>(c.output.size())) << c.in << " -> " << c.out;
        EXPECT_EQ(out, c.output) << c.in << " -> " << c.out;
        EXPECT_EQ(inputs, c.used) << c.in << " -> " << c.out;
        pvcDeleteRate(rate);
    }
}

TEST(RateConverter, DoublingMakesAtMostTwiceTheInputsOverManyFrames)
{
    // Feeds the converter twenty successive 160-sample frames of speech, keeping one converter
    // throughout.
    PvcRateState* rate = pvcNewRate(8000, 16000);
    std::vector<int16_t> out(400);
    for (int frame = 0; frame < 20; ++frame) {
        uint32_t inputs = 160;
        uint32_t outputs = 400;
        const int32_t made =
            pvcRateFlow(rate, Speech(160 * static_cast<size_t>(frame)), out.data(), &inputs, &outputs);
        // Across calls, doubling 160 inputs never yields more than 320 outputs, and never more
        // inputs are used than were offered.
        EXPECT_LE(made, 320) << frame;
        EXPECT_EQ(static_cast<uint32_t>(made), outputs);
        EXPECT_LE(inputs, 160u);
    }
    pvcDeleteRate(rate);
}

} // namespace
