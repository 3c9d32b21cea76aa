#include "ui/CZelPhoneBookImport.h"

#include <memory>
#include <string_view>
#include <vector>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzFileFuncs.h"
#include "QzUtils/QzOwnedBlock.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "platform/time/QzPlatformTime.h"
#include "ui/ZelPhoneBookStore.h"

namespace
{

// One import at a time in the process: two would both append after the same last entry.
std::atomic<bool> g_importRunning{false};

} // namespace

CZelPhoneBookImport::~CZelPhoneBookImport()
{
    Stop();
}

void CZelPhoneBookImport::Stop()
{
    m_cancel = true;
    if (m_thread.joinable())
        m_thread.join();
}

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
                                Callbacks callbacks)
{
    if (!callbacks.post || g_importRunning.exchange(true))
        return false;
    if (m_thread.joinable())
        m_thread.join();
    m_cancel = false;
    m_running = true;
    try {
        // A queue of this import's own: calls of an earlier one may still be queued.
        m_stored = std::make_shared<StoredSteps>();
        m_thread = std::thread(&CZelPhoneBookImport::Run, this, path, proxyId, options, std::move(callbacks),
                               m_stored, QzPlatformTickCountMs());
    } catch (...) {
        m_running = false;
        g_importRunning = false;
        return false;
    }
    return true;
}

void CZelPhoneBookImport::Run(std::string path, uint32_t proxyId, ZelImportOptions options,
                              Callbacks callbacks, std::shared_ptr<StoredSteps> stored, uint64_t startMs)
{
    ZelPhoneBookImportResult result;
    try {
        uint8_t* data = nullptr;
        uint32_t size = 0;
        result.read =
            QzReadFile(path.c_str(), &data, &size, kMaximumFileBytes + 1) && size <= kMaximumFileBytes;
        const TQzOwnedBlock<uint8_t> owned(data);
        if (!result.read)
            QzReportError(true, static_cast<uint32_t>(E_FAIL), "The phone book file could not be read", 1,
                          nullptr, path.c_str(), size);
        // Records are stored as they are read: a file of short records with many phone
        // columns makes many entries, and only a step of them is held at a time.
        CZelPhoneBookCsvImporter importer(
            std::string_view(result.read ? reinterpret_cast<const char*>(data) : "", result.read ? size : 0),
            options, proxyId);
        result.first = ZelPhoneBookStoredCount(m_store) + 1;
        std::vector<ZelPhoneBookEntry> step;
        bool more = result.read;
        uint64_t reportedMs = 0;
        while (more && result.stored && !m_cancel) {
            step.clear();
            while (step.size() < kEntriesPerStep && (more = importer.Next(&step))) {
            }
            if (!step.empty()) {
                result.stored = ZelStorePhoneBookEntries(
                    m_store, result.first + static_cast<uint32_t>(result.added), step.data(), step.size());
                if (result.stored) {
                    result.added += step.size();
                    if (callbacks.stored) {
                        {
                            std::lock_guard<std::mutex> lock(stored->lock);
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
            if (callbacks.progress && now - startMs >= kQuietMs &&
                (reportedMs == 0 || now - reportedMs >= kProgressEveryMs)) {
                reportedMs = now;
                callbacks.post([progress = callbacks.progress, read = importer.GetOffset(),
                                total = importer.GetSize()] { progress(read, total); });
            }
        }
        result.cancelled = more && result.stored;
    } catch (...) {
        QZ_REPORT_FATAL();
        result.stored = false;
    }
    m_running = false;
    g_importRunning = false;
    try {
        if (callbacks.done)
            callbacks.post([done = callbacks.done, result] { done(result); });
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    QzFreeThreadErrorStack();
}
