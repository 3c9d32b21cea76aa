#pragma once
// A phone book import that leaves the phone face free: the file is read and its entries
// stored on a thread of the import's own, and the face hears of it through calls it
// posts to its own thread.
//
//   Start   the face's menu command, with the file, the account and the options;
//   progress (bytes of the file read, the file's bytes), posted when the import has run
//           for a second and then at most four times a second (time on the tick source);
//   stored  the entries of each step once they are in the settings, for a face that holds
//           the phone book in its menu: it takes a step at a time, never the whole file;
//           the steps wait in a queue of their own until their posted calls take them, or
//           the face takes what is left with TakeStored after Stop;
//   done    posted once at the end, with what was stored.
//
// Imported entries go after the phone book stored in the settings.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/CZelSettingsStore.h"
#include "ui/menu/ZelPhoneBookCsv.h"

struct ZelPhoneBookImportResult {
    bool read = false;  // the file could be read (a file that cannot imports nothing)
    std::string why;    // why the file was not read, or why the import stopped short
    bool stored = true; // every entry was written to the settings
    bool cancelled = false;
    uint32_t first = 0; // the stored number of the first entry added
    size_t added = 0;
};

class CZelPhoneBookImport
{
  public:
    // Runs a call on the face's thread (the face's posted work).
    using Post = std::function<void(std::function<void()>)>;
    struct Callbacks {
        Post post;
        std::function<void(size_t read, size_t total)> progress;                   // may be empty
        std::function<void(const std::vector<ZelPhoneBookEntry>& entries)> stored; // may be empty
        std::function<void(const ZelPhoneBookImportResult&)> done;
    };

    // A file larger than this is not read: a large company's export of 350,000 contacts
    // takes 50 MB.
    static constexpr uint32_t kMaximumFileBytes = 64u << 20;
    // Entries per registry transaction (a record's entries are not split): other threads'
    // settings wait no longer than the writing of one step, and the import holds no more
    // than a step of entries and a chunk of the file.
    static constexpr size_t kEntriesPerStep = 1024;
    static constexpr uint64_t kQuietMs = 1000;
    static constexpr uint64_t kProgressEveryMs = 250;

    explicit CZelPhoneBookImport(CZelSettingsStore& store) : m_store(store) {}
    CZelPhoneBookImport(const CZelPhoneBookImport&) = delete;
    CZelPhoneBookImport& operator=(const CZelPhoneBookImport&) = delete;
    // Stops a running import after its current step and waits for it. Calls it posted may
    // still be queued: they hold copies of the callbacks and the stored steps' queue,
    // nothing of the import.
    ~CZelPhoneBookImport();

    // False (and nothing posted) when an import is already running, in this process.
    // storedCount: the entries the settings hold, when the caller knows (else they are
    // counted); the import's entries follow them.
    bool Start(const std::string& path, uint32_t proxyId, const ZelImportOptions& options,
               Callbacks callbacks, std::optional<uint32_t> storedCount = std::nullopt);
    // The running import stops after its current step; done still arrives.
    void Cancel() { m_cancel = true; }
    bool IsRunning() const { return m_running; }
    // The largest step the import has held, in entries (for tests).
    size_t GetLargestStep() const { return m_largestStep; }
    // Cancels and waits until the import's thread has ended.
    void Stop();
    // The entries stored whose posted calls have not taken them yet, in their order; those
    // calls then find nothing. For a face that goes before its queue runs them.
    std::vector<ZelPhoneBookEntry> TakeStored();

  private:
    // Steps stored and not yet taken, shared with the posted calls that take them.
    struct StoredSteps {
        std::mutex lock;
        std::deque<std::vector<ZelPhoneBookEntry>> steps;
    };

    void Run(std::string path, uint32_t proxyId, ZelImportOptions options, Callbacks callbacks,
             std::shared_ptr<StoredSteps> stored, uint64_t startMs, std::optional<uint32_t> storedCount);

    CZelSettingsStore& m_store;
    std::shared_ptr<StoredSteps> m_stored;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_cancel{false};
    std::atomic<size_t> m_largestStep{0};
};

// Opens a phone book file for reading, never waiting on it: only a regular file of at most
// maximum bytes is opened (a folder, a device or a pipe is refused before it is opened, and
// what was opened is checked again). The descriptor, or -1 with the reason in *why.
int ZelOpenPhoneBookFile(const std::string& path, uint64_t maximum, uint64_t* size, std::string* why);
