// Downloading the play list's files in chunks, converting them to 16-bit samples as
// they arrive, and the cache folder that keeps them between runs.
#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QzCodec/QzCodec.h"
#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzNumeric.h"
#include "QzUtils/QzFileFuncs.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "platform/shell/QzPlatformShell.h"
#include "services/CZelPellan.h"
#include "services/ZelPellanMessages.h"

namespace
{

// Format codes as entry.fileFormat carries them; the play-list file declares the same two values
// and accepts no others, so both must stay in step.
constexpr uint32_t kFormatULaw = 0;
constexpr uint32_t kFormatGSM = 3;
constexpr uint32_t kGSMCodecId = 3;
// Both formats decode one frame to 160 samples, and the 160-byte frame buffer holds the larger
// source frame, a u-law one.
constexpr uint32_t kSamplesPerFrame = 160;
constexpr uint32_t kFrameBufferBytes = 160;
// Before a file's first chunk, free space must be at least 30 times its size: a 1,000,000-byte
// file needs 30,000,000 bytes free.
constexpr uint64_t kFreeSpaceFactor = 30;
// While m_linesActive is nonzero, requests are spaced at least 2000 ms apart and use the small
// sizes below; otherwise each request asks for up to 50000 bytes.
constexpr uint64_t kChunkPaceInCallMs = 2000;
constexpr uint32_t kChunkInCallGSM = 200;
constexpr uint32_t kChunkInCall = 400;
constexpr uint32_t kChunk = 50000;
// An answer this late counts as a round without data; after this many rounds in a row
// the file is passed over.
constexpr uint64_t kRequestTimeoutMs = 12000;
constexpr uint32_t kMaxFailedRounds = 3;

// Source bytes per 160-sample frame; 0 marks a format this code cannot decode.
uint32_t SourceFrameBytes(uint32_t format)
{
    return format == kFormatULaw ? 160 : format == kFormatGSM ? 33 : 0;
}

} // namespace

// Size once converted: whole source frames times 160 two-byte samples. A u-law file of 16000 bytes
// and a GSM file of 3300 bytes are both 100 frames, so both give 32000. A trailing partial frame
// counts for nothing, and an unknown format gives 0.
uint64_t CZelPellan::CachedBytes(const STPlayListEntry& entry)
{
    const uint32_t frameBytes = SourceFrameBytes(entry.fileFormat);
    return frameBytes == 0 ? 0 : uint64_t{entry.fileSize} / frameBytes * kSamplesPerFrame * sizeof(int16_t);
}

// When the platform gives no cache folder, the folder holding the executable becomes the base.
// RequestNextFileData makes the folder itself before a file's first chunk.
CQzString CZelPellan::GetCacheFolder()
{
    CQzString base = QzGetSpecialFolderPath(QZ_CSIDL_CACHE);
    if (base.IsEmpty()) {
        const std::string program = QzPlatformExecutablePath();
        base = QzGetParentDirectory(CQzString(program.c_str()));
    }
    return QzGetFullPath(base + "/wembrel/announcements", false, false);
}

// Throws away a partial download: the decoder, the pending frame bytes and the open file go, and
// the file at entry.path is deleted. bytesStored returns to 0, so the next request starts at
// offset 0 and StoreFileData opens a fresh file. failedRounds and requestOutstanding are left as
// they are.
void CZelPellan::AbortDownload(STPlayListEntry& entry)
{
    if (entry.decoder != nullptr)
        entry.decoder->Release();
    entry.decoder = nullptr;
    entry.frame.reset();
    entry.frameFill = 0;
    if (entry.file != nullptr)
        std::fclose(entry.file);
    entry.file = nullptr;
    QzDeleteFile(entry.path);
    entry.bytesStored = 0;
}

// Stops counting at kMaxFailedRounds, the count at which RequestNextFileData passes the entry
// over.
void CZelPellan::CountFailedRound(STPlayListEntry& entry)
{
    if (entry.failedRounds < kMaxFailedRounds)
        ++entry.failedRounds;
}

// Asks the server for the next chunk of one file at a time, in play-list order. Each good answer
// in OnNotifyVOXFileData calls this again, and that chain drives the download forward.
void CZelPellan::RequestNextFileData()
{
    if (m_state != PELLAN_READY || !m_playListComplete || m_playList.IsEmpty())
        return;
    const uint64_t now = QzGetTickCount64();
    // The first file still to fetch; a file of no bytes, or one that brought nothing for
    // several rounds, is passed over so that the files behind it still come.
    STPlayListEntry* entry = nullptr;
    for (auto& item : m_playList) {
        STPlayListEntry& e = *item.value;
        if (e.complete || e.fileSize == 0 || e.failedRounds >= kMaxFailedRounds)
            continue;
        // A request left unanswered for over 12000 ms is dropped and counts as a round; if that
        // was the third, the scan moves on to the next file.
        if (e.requestOutstanding && now - e.requestTime > kRequestTimeoutMs) {
            e.requestOutstanding = false;
            CountFailedRound(e);
            if (e.failedRounds >= kMaxFailedRounds)
                continue;
        }
        entry = &e;
        break;
    }
    if (entry == nullptr) {
        // Nothing left to fetch: the connection closes until the next hour.
        SendReportPlayedFile();
        m_disconnectTime = now;
        Reconnect();
        return;
    }
    // The chosen file still awaits an answer within the timeout, so no second request goes out.
    if (entry->requestOutstanding)
        return;
    // These checks run only before the first chunk. A failed folder or space check returns without
    // counting a round, so the file is tried again on the next call.
    if (entry->bytesStored == 0) {
        const CQzString folder = GetCacheFolder();
        // What the server sent stays the user's own.
        if (!QzCreateDirectory(folder) || chmod(folder.GetString(), 0700) != 0)
            return;
        uint64_t freeBytes = 0, total = 0, totalFree = 0;
        if (!QzGetDiskFreeSpace(folder, &freeBytes, &total, &totalFree) ||
            freeBytes < kFreeSpaceFactor * static_cast<uint64_t>(entry->fileSize))
            return;
    }
    // m_lastChunkRequest is stamped only while a line is active; outside a call, requests are not
    // paced.
    if (m_linesActive != 0) {
        if (now - m_lastChunkRequest < kChunkPaceInCallMs)
            return;
        m_lastChunkRequest = now;
    }
    // A fresh id per request lets OnNotifyVOXFileData tell this answer apart from late answers to
    // earlier ones.
    QzCreateGuid(&entry->requestId);
    uint32_t chunk =
        m_linesActive != 0 ? (entry->fileFormat == kFormatGSM ? kChunkInCallGSM : kChunkInCall) : kChunk;
    // The chunk never reaches past the end: with fileSize 50100 and 50000 bytes stored, 100 bytes
    // are asked for.
    chunk = static_cast<uint32_t>(
        std::min<uint64_t>(chunk, static_cast<uint64_t>(entry->fileSize) - entry->bytesStored));
    entry->requestOutstanding = true;
    entry->requestTime = now;
    CZelMarshal_Pellan_ClientToServer_RequestVOXFileData request;
    request.m_tRequestID = entry->requestId;
    request.m_tFileID = entry->fileId;
    request.m_dwDataOffsetInFile = entry->bytesStored;
    request.m_dwBytesRequested = chunk;
    SendMessage(request);
}

// Matches the answer to the entry whose outstanding request has this id, stores the data, and
// finishes the file once all its bytes have come.
void CZelPellan::OnNotifyVOXFileData(const GUID& requestId, uint32_t readStatus, const uint8_t* blob,
                                     uint32_t length)
{
    Assoc* assoc = nullptr;
    for (Assoc* e = m_playList.GetHeadAssoc(); e != nullptr; e = e->GetNext()) {
        if (e->value->requestOutstanding && e->value->requestId == requestId) {
            assoc = e;
            break;
        }
    }
    if (assoc == nullptr)
        return; // late, repeated or never asked for
    STPlayListEntry& entry = *assoc->value;
    entry.requestOutstanding = false;
    entry.requestId = GUID_NULL;
    // A nonzero status, no data, or more bytes than the file has left stores nothing and counts a
    // round; no new request is sent from here.
    if (readStatus != 0 || blob == nullptr || length == 0 ||
        static_cast<uint64_t>(entry.bytesStored) + length > entry.fileSize) {
        CountFailedRound(entry);
        return;
    }
    // A failed store leaves the partial file unusable, so the download is thrown away and starts
    // again from offset 0.
    if (!StoreFileData(entry, blob, length)) {
        AbortDownload(entry);
        CountFailedRound(entry);
        return;
    }
    // bytesStored counts source bytes received, not converted bytes written, and it is the offset
    // of the next request.
    entry.failedRounds = 0;
    entry.bytesStored += length;
    if (entry.bytesStored == entry.fileSize && !CompleteDownload(assoc)) {
        AbortDownload(entry);
        CountFailedRound(entry);
        return;
    }
    // Asks for the next chunk, of this file or of the next one once this file is complete.
    RequestNextFileData();
}

// Converts a chunk to 16-bit samples and appends them to the file at entry.path. Source bytes that
// do not fill a frame wait in entry.frame for the next chunk. Returns false on any failure, after
// which the caller aborts the download.
bool CZelPellan::StoreFileData(STPlayListEntry& entry, const uint8_t* blob, uint32_t length)
{
    const uint32_t frameBytes = SourceFrameBytes(entry.fileFormat);
    if (frameBytes == 0)
        return false;
    if (entry.file == nullptr) {
        // Any chunk after the first needs the open file; without it, the caller's AbortDownload
        // resets the offset to 0.
        if (entry.bytesStored != 0)
            return false; // the bytes before this chunk are gone: start over
        entry.frame.reset();
        entry.frameFill = 0;
        // The old file at the path is unlinked, and the new one is opened with mode 0600 and
        // O_NOFOLLOW, so a symbolic link placed there makes the open fail rather than be followed.
        unlink(entry.path.GetString());
        const int fd =
            open(entry.path.GetString(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return false;
        entry.file = fdopen(fd, "wb");
        if (entry.file == nullptr) {
            close(fd);
            return false;
        }
        if (entry.decoder != nullptr)
            entry.decoder->Release();
        // Only GSM needs a decoder; u-law frames go through QzULawToLinear.
        entry.decoder = entry.fileFormat == kFormatGSM
                            ? QzCreateAudioCodec(QzGetCodecInfo(kGSMCodecId), false, nullptr)
                            : nullptr;
        if (entry.fileFormat == kFormatGSM && entry.decoder == nullptr)
            return false;
    }
    if (entry.frame == nullptr) {
        entry.frame.reset(static_cast<uint8_t*>(QzAlloc(kFrameBufferBytes)));
        entry.frameFill = 0;
        if (entry.frame == nullptr)
            return false;
    }
    int16_t samples[kSamplesPerFrame];
    // Each pass fills the frame from the chunk and converts it once full. For GSM, a 200-byte
    // chunk starting from an empty frame writes six 33-byte frames as 1920 bytes and leaves 2
    // bytes waiting; the next chunk first takes 31 bytes to finish that frame.
    for (uint32_t at = 0; at < length;) {
        const uint32_t take = std::min(length - at, frameBytes - entry.frameFill);
        std::memcpy(entry.frame.get() + entry.frameFill, blob + at, take);
        entry.frameFill += take;
        at += take;
        // Reached only when the chunk ran out before the frame filled.
        if (entry.frameFill < frameBytes)
            break;
        int32_t made = 0;
        if (entry.fileFormat == kFormatGSM)
            made = entry.decoder->DecodeSingle(0, entry.frame.get(), static_cast<int32_t>(frameBytes),
                                               samples, kSamplesPerFrame);
        else
            made = QzULawToLinear(entry.frame.get(), samples, kSamplesPerFrame);
        // A decode that yields anything but exactly 160 samples fails the chunk, and so does a
        // short write.
        if (made != static_cast<int32_t>(kSamplesPerFrame) ||
            std::fwrite(samples, sizeof(samples), 1, entry.file) != 1)
            return false;
        entry.frameFill = 0;
    }
    return true;
}

// Closes and renames the finished file, then hands it over as complete. Returns false when the
// close or the rename fails, and the caller then aborts the download.
bool CZelPellan::CompleteDownload(Assoc* assoc)
{
    STPlayListEntry& entry = *assoc->value;
    // entry.file is cleared before the close, so a failing close is not followed by a second
    // fclose in AbortDownload.
    std::FILE* file = entry.file;
    entry.file = nullptr;
    if (std::fclose(file) != 0)
        return false;
    CQzString done = entry.path.Left(static_cast<int32_t>(entry.path.GetLength()) - 3); // ".voxtmp" -> ".vox"
    QzDeleteFile(done);
    if (!QzMoveFile(entry.path, done))
        return false;
    // The decoder and frame are freed only after the rename succeeds; on failure, AbortDownload
    // frees them.
    if (entry.decoder != nullptr)
        entry.decoder->Release();
    entry.decoder = nullptr;
    entry.frame.reset();
    entry.frameFill = 0;
    m_playList.MoveAssoc(assoc, nullptr, false);
    entry.complete = true;
    entry.path = done;
    AnnounceEntry(entry);
    return true;
}

// Brings the cache folder in line with the play list. Finished files of listed entries become
// complete without a download, and the configured ring tone is announced. With deleteUnknown,
// partial files that no entry is writing, and finished files that no entry or ring tone claims,
// are deleted.
void CZelPellan::ScanCache(bool deleteUnknown)
{
    const CQzString folder = GetCacheFolder();
    CQzList<CQzString> names;
    if (deleteUnknown && QzEnumDirectory(folder + "/*.voxtmp", names, false, true)) {
        for (const CQzString& name : names) {
            const CQzString path = folder + "/" + name;
            // A partial file is kept only while some entry holds it open as its current download.
            bool open = false;
            for (auto& item : m_playList)
                open = open || (item.value->file != nullptr && item.value->path.Compare(path) == 0);
            if (!open)
                QzDeleteFile(path);
        }
    }
    CQzString ringTone;
    m_app.GetSettings().GetString(&ringTone, "pellan:RingTone", "");
    if (!QzEnumDirectory(folder + "/*.vox", names, false, true))
        return;
    for (const CQzString& name : names) {
        // The file name minus ".vox", compared without regard to case against an entry's fileId
        // text or the ring tone setting.
        const CQzString base = name.Left(static_cast<int32_t>(name.GetLength()) - 4);
        const CQzString path = folder + "/" + name;
        Assoc* match = nullptr;
        for (Assoc* e = m_playList.GetHeadAssoc(); e != nullptr; e = e->GetNext()) {
            if (CQzString(e->value->fileId).Compare(base, true) == 0) {
                match = e;
                break;
            }
        }
        if (match != nullptr) {
            STPlayListEntry& entry = *match->value;
            // A cached copy wins over a running download of the same file; AbortDownload deletes
            // that download's partial file.
            if (entry.file != nullptr)
                AbortDownload(entry);
            entry.requestOutstanding = false;
            m_playList.MoveAssoc(match, nullptr, false);
            entry.path = path;
            entry.complete = true;
            AnnounceEntry(entry);
        } else if (!ringTone.IsEmpty() && ringTone.Compare(base, true) == 0) {
            // The ring tone setting must parse as a GUID. Its four 32-bit words identify the file,
            // just as GuidWords splits fileId for AnnounceEntry, and 2 is the play list's ring
            // tone type.
            GUID id{};
            if (!CQzNumeric(ringTone).GetGuid(id))
                continue;
            uint32_t w[4];
            std::memcpy(w, &id, sizeof(w));
            if (m_audio != nullptr)
                m_audio->NotifyAudioVoxAvailable(w[0], w[1], w[2], w[3], 2, 0, 0, 0, 0, path.GetString());
            CQzString friendly;
            m_app.GetSettings().GetString(&friendly, "pellan:RingToneFriendlyName", "");
            if (friendly.IsEmpty())
                friendly = "(unknown)";
            if (m_ui != nullptr)
                m_ui->NotifyRingTone(w[0], w[1], w[2], w[3], friendly.GetString());
        } else if (deleteUnknown) {
            QzDeleteFile(path);
        }
    }
}
