/*
 * Imports a phone book CSV file on a worker thread and reports back through posted callbacks.
 * ZelOpenPhoneBookFile checks and opens the file. Run then feeds it chunk by chunk to the CSV
 * importer and stores the entries in steps. It posts each stored step, the progress and the final
 * result through callbacks.post. A process-wide flag lets only one import run at a time, and Stop
 * cancels and joins the worker. Stored steps wait in a shared StoredSteps queue, which the posted
 * calls and TakeStored both drain under its lock.
 */
#include "ui/menu/CZelPhoneBookImport.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzFileFuncs.h"
#include "QzUtils/QzOwnedBlock.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "platform/time/QzPlatformTime.h"
#include "ui/menu/ZelPhoneBookStore.h"

namespace
{

// One import at a time in the process: two would both append after the same last entry.
std::atomic<bool> g_importRunning{false};

// Whole megabytes, rounded down: 3,145,727 bytes shifted right by 20 gives "2 MB".
std::string Megabytes(uint64_t bytes)
{
    return std::to_string(bytes >> 20) + " MB";
}

} // namespace

// Returns a read-only descriptor and the file's size, or -1 with why set; size stays 0 on every
// failure. The name is checked with stat before opening and the descriptor with fstat after, so
// both checks must pass.
int ZelOpenPhoneBookFile(const std::string& path, uint64_t maximum, uint64_t* size, std::string* why)
{
    *size = 0;
    const std::string tooLarge =
        "the file is larger than " + Megabytes(maximum) + ", the largest phone book file that is read";
    const std::string notAFile =
        "the chosen file is not a regular file (a folder, device or pipe is not read)";
    struct stat named {
    };
    if (path.empty() || stat(path.c_str(), &named) != 0) {
        *why = "the file could not be read";
        return -1;
    }
    // Opening a device or a pipe may wait or act: refused before it is opened.
    if (!S_ISREG(named.st_mode)) {
        *why = notAFile;
        return -1;
    }
    if (static_cast<uint64_t>(named.st_size) > maximum) {
        *why = tooLarge;
        return -1;
    }
    // Without waiting, should the name have come to stand for a pipe meanwhile.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = "the file could not be read";
        return -1;
    }
    struct stat opened {
    };
    // Device and inode must match the stat of the name, so a name that came to stand for another
    // file between the two calls is refused.
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino) {
        close(fd);
        *why = notAFile;
        return -1;
    }
    if (static_cast<uint64_t>(opened.st_size) > maximum) {
        close(fd);
        *why = tooLarge;
        return -1;
    }
    // Blocking is restored once the file is known to be regular, so later reads wait normally; if
    // F_GETFL fails the descriptor stays non-blocking.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    *size = static_cast<uint64_t>(opened.st_size);
    return fd;
}

CZelPhoneBookImport::~CZelPhoneBookImport()
{
    Stop();
}

// Sets the flag the worker tests between steps, then waits for the worker to end; with no thread
// it only sets the flag.
void CZelPhoneBookImport::Stop()
{
    m_cancel = true;
    if (m_thread.joinable())
        m_thread.join();
}

// Moves out all queued steps oldest first and empties the queue, so posted calls still waiting
// find it empty and return without calling stored. Before any Start this returns an empty list.
std::vector<ZelPhoneBookEntry> CZelPhoneBookImport::TakeStored()
{
    std::vector<ZelPhoneBookEntry> entries;
    if (m_stored == nullptr)
        return entries;
    std::lock_guard<std::mutex> lock(m_stored->lock);
    for (std::vector<ZelPhoneBookEntry>& step : m_stored->steps)
        entries.insert(entries.end(), std::make_move_iterator(step.begin()),
                       std::make_move_iterator(step.end()));
    m_stored->steps.clear();
    return entries;
}

bool CZelPhoneBookImport::Start(const std::string& path, uint32_t proxyId, const ZelImportOptions& options,
                                Callbacks callbacks, std::optional<uint32_t> storedCount)
{
    // Refused without a post callback or while any import runs in the process; exchange tests and
    // sets the flag in one step. A finished earlier thread of this object is joined before the new
    // one starts.
    if (!callbacks.post || g_importRunning.exchange(true))
        return false;
    if (m_thread.joinable())
        m_thread.join();
    m_cancel = false;
    m_running = true;
    m_largestStep = 0;
    try {
        // A queue of this import's own: calls of an earlier one may still be queued.
        m_stored = std::make_shared<StoredSteps>();
        m_thread = std::thread(&CZelPhoneBookImport::Run, this, path, proxyId, options, std::move(callbacks),
                               m_stored, QzPlatformTickCountMs(), storedCount);
    } catch (...) {
        m_running = false;
        g_importRunning = false;
        return false;
    }
    return true;
}

// Runs on the worker thread. On every path, an exception included, the descriptor is closed, the
// running flags are cleared and done is posted.
void CZelPhoneBookImport::Run(std::string path, uint32_t proxyId, ZelImportOptions options,
                              Callbacks callbacks, std::shared_ptr<StoredSteps> stored, uint64_t startMs,
                              std::optional<uint32_t> storedCount)
{
    ZelPhoneBookImportResult result;
    int fd = -1;
    try {
        uint64_t size = 0;
        fd = ZelOpenPhoneBookFile(path, kMaximumFileBytes, &size, &result.why);
        result.read = fd >= 0;
        if (!result.read)
            QzReportError(true, static_cast<uint32_t>(E_FAIL), "The phone book file was not imported", 1,
                          nullptr, (path + ": " + result.why).c_str(), 0);
        // The file is read a chunk at a time; a file that grows past the bound while it is
        // read stops there.
        uint64_t readBytes = 0;
        bool failed = false;
        // Returning 0 ends the reader's input; this happens for an unopened file, after a read
        // error, or past the byte bound. EINTR retries the read.
        CZelCsvReader::Source source = [&](char* buffer, size_t want) -> size_t {
            if (fd < 0 || failed)
                return 0;
            for (;;) {
                const ssize_t got = read(fd, buffer, want);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0) {
                    failed = true;
                    result.why = "the file could not be read";
                    return 0;
                }
                readBytes += static_cast<uint64_t>(got);
                // Counts the bytes actually read, so a file that grew after fstat still stops at
                // the bound.
                if (readBytes > kMaximumFileBytes) {
                    failed = true;
                    result.why = "the file is larger than " + Megabytes(kMaximumFileBytes) +
                                 ", the largest phone book file that is read";
                    return 0;
                }
                return static_cast<size_t>(got);
            }
        };
        // Records are stored as they are read: a file of short records with many phone
        // columns makes many entries, and only a step of them is held at a time.
        CZelPhoneBookCsvImporter importer(std::move(source), static_cast<size_t>(size), options, proxyId);
        // Numbering continues after the entries already stored: with 40 stored, this import begins
        // at 41.
        result.first = (storedCount ? *storedCount : ZelPhoneBookStoredCount(m_store)) + 1;
        std::vector<ZelPhoneBookEntry> step;
        bool more = result.read;
        bool full = false;
        uint64_t reportedMs = 0;
        while (more && result.stored && !m_cancel && !full) {
            step.clear();
            // Fills a step until it reaches kEntriesPerStep or Next reports the end; more keeps
            // that answer, so the outer loop ends after the last short step.
            while (step.size() < kEntriesPerStep && (more = importer.Next(&step))) {
            }
            // The book's bound: entries past it are not added.
            const uint64_t room =
                kZelPhoneBookMaxEntries -
                std::min<uint64_t>(kZelPhoneBookMaxEntries, result.first - 1 + result.added);
            if (step.size() > room) {
                step.resize(static_cast<size_t>(room));
                full = true;
            }
            m_largestStep = std::max<size_t>(m_largestStep, step.size());
            if (!step.empty()) {
                result.stored = ZelStorePhoneBookEntries(
                    m_store, result.first + static_cast<uint32_t>(result.added), step.data(), step.size());
                if (result.stored) {
                    result.added += step.size();
                    if (callbacks.stored) {
                        {
                            std::lock_guard<std::mutex> lock(stored->lock);
                            // The queue gets a copy, because step is cleared and refilled on the
                            // next round.
                            stored->steps.push_back(step);
                        }
                        // Each call takes the oldest step left; none when the face took them.
                        callbacks.post([take = callbacks.stored, stored] {
                            std::vector<ZelPhoneBookEntry> entries;
                            {
                                std::lock_guard<std::mutex> lock(stored->lock);
                                if (stored->steps.empty())
                                    return;
                                entries = std::move(stored->steps.front());
                                stored->steps.pop_front();
                            }
                            take(entries);
                        });
                    }
                }
            }
            const uint64_t now = QzPlatformTickCountMs();
            // Progress stays quiet for kQuietMs after the start, then is posted at most once every
            // kProgressEveryMs.
            if (callbacks.progress && now - startMs >= kQuietMs &&
                (reportedMs == 0 || now - reportedMs >= kProgressEveryMs)) {
                reportedMs = now;
                callbacks.post([progress = callbacks.progress, read = importer.GetOffset(),
                                total = importer.GetSize()] { progress(read, total); });
            }
        }
        if (failed)
            result.read = false;
        CZelCsvReader::ZeroByte zero;
        // A zero byte is named only when the import otherwise ran to its end; a full book replaces
        // the reason with its own.
        if (!failed && !full && !m_cancel && importer.FoundZeroByte(&zero))
            result.why = "a zero byte on line " + std::to_string(zero.line) + " (byte " +
                         std::to_string(zero.offset + 1) + ") ended the file; the import stopped there";
        if (full)
            result.why = "the phone book holds at most " + std::to_string(kZelPhoneBookMaxEntries) +
                         " entries; the import stopped there";
        // True only when the loop left with input remaining, the store still working, and neither
        // the bound nor a read error to blame, which leaves m_cancel.
        result.cancelled = more && result.stored && !full && !failed;
    } catch (...) {
        QZ_REPORT_FATAL();
        result.stored = false;
    }
    if (fd >= 0)
        close(fd);
    // Both flags are cleared before done is posted, so done may start another import.
    m_running = false;
    g_importRunning = false;
    try {
        if (callbacks.done)
            callbacks.post([done = callbacks.done, result] { done(result); });
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    // The worker's error stack is released as its last step.
    QzFreeThreadErrorStack();
}
