// The phone book at a large company's size beside an empty book: an address-book export of
// 351,007 contacts (50 MB, one business number each) imported and stored in the settings
// file; the reading of the stored book; a dial's speed-dial look-up in it; and the program
// `wembrel -headless` started on that settings file (until it says it runs, and until its
// phone book is taken) and stopped with SIGTERM (its exit code beside the time).
//
// Run it alone, for example:
//     build/bench/tests/ui/phonebook_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "QzUtils/CQzLock.h"
#include "app/ZelSettings.h"
#include "platform/registry/QzRegistryStore.h"
#include "tests/e2e/support/E2EPhoneProgram.h"
#include "ui/menu/CZelMenu2.h"
#include "ui/menu/CZelMenuLists.h"
#include "ui/menu/CZelPhoneBookImport.h"
#include "ui/menu/ZelPhoneBookStore.h"

namespace
{

constexpr uint32_t kContacts = 351007;
constexpr const char* kRoot = "SOFTWARE\\KestrunLLC\\TolvaneKSR";

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// A large company's export: every contact with its business number and the columns such
// exports carry beside it.
std::string ExportText(uint32_t contacts)
{
    std::string text = "Title,First Name,Middle Name,Last Name,Company,Department,Job Title,E-mail Address,"
                       "Business Phone,Business Street,Business City,Business Postal Code,Notes\r\n";
    text.reserve(static_cast<size_t>(contacts) * 150 + text.size());
    for (uint32_t i = 0; i < contacts; ++i) {
        const std::string n = std::to_string(i);
        text += ",First" + n + ",,Last" + n + ",Example Industries Ltd,Department " + std::to_string(i % 97) +
                ",Engineer,first" + n + ".last" + n + "@example.com,+1 (555) " + std::to_string(1000000 + i) +
                "," + n + " Main Street,Springfield," + std::to_string(10000 + i % 89999) + ",\r\n";
    }
    return text;
}

// The settings file of one phone (the program's sandbox) and the store this process reads
// it with.
struct Phone {
    E2EPhoneProgram program;
    std::unique_ptr<CZelSettingsStore> store;

    void Open()
    {
        setenv("WEMBREL_REGISTRY", (program.Dir() / "registry.db").c_str(), 1);
        QzRegStoreClose();
        store = std::make_unique<CZelSettingsStore>();
        store->SetRegistryRoot(kRoot);
        store->SetLocalIniPath("");
    }
    void Close()
    {
        store.reset();
        QzRegStoreClose();
    }
};

Phone& EmptyBook()
{
    static Phone phone;
    return phone;
}

Phone& LargeBook()
{
    static Phone phone;
    return phone;
}

Phone& ByEntries(int64_t entries)
{
    return entries == 0 ? EmptyBook() : LargeBook();
}

void ImportAndStore(benchmark::State& state)
{
    Phone& phone = LargeBook();
    const std::string file = (phone.program.Dir() / "export.csv").string();
    {
        const std::string text = ExportText(kContacts);
        std::FILE* out = std::fopen(file.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
        state.counters["file_MB"] = static_cast<double>(text.size()) / (1 << 20);
    }
    for (auto _ : state) {
        phone.Open();
        CZelPhoneBookImport import(*phone.store);
        std::promise<ZelPhoneBookImportResult> done;
        CZelPhoneBookImport::Callbacks callbacks;
        callbacks.post = [](std::function<void()> call) { call(); };
        callbacks.done = [&](const ZelPhoneBookImportResult& result) { done.set_value(result); };
        const Clock::time_point start = Clock::now();
        import.Start(file, 0, {}, std::move(callbacks), 0);
        const ZelPhoneBookImportResult result = done.get_future().get();
        state.SetIterationTime(Seconds(start, Clock::now()));
        state.counters["entries"] = static_cast<double>(result.added);
        state.counters["largest_step"] = static_cast<double>(import.GetLargestStep());
        if (!result.read || !result.stored || result.added != kContacts)
            state.SkipWithError(("import failed: " + result.why).c_str());
        phone.Close();
    }
}

void ReadStoredBook(benchmark::State& state)
{
    Phone& phone = ByEntries(state.range(0));
    phone.Open();
    size_t entries = 0;
    for (auto _ : state)
        entries = ZelLoadPhoneBook(*phone.store).size();
    state.counters["entries"] = static_cast<double>(entries);
    phone.Close();
}

constexpr const char* kMenuText = R"INI(
[menu_main]
submenu1=book
[book]
flags=add
command_filter=phonebook
submenu1=entry
[entry]
flags=string,new,delete,command,pushstop
command_filter=call
submenu1=name
submenu2=url
submenu3=type
submenu4=proxy
submenu5=speed
[name]
flags=edit,string,pushvalue,filter,editselect
command_filter=phonebook_name
[url]
flags=edit,string,filter
command_filter=caller_id_sip_url
[type]
flags=edit,dword,pushtype
command_filter=phonebook_type
[proxy]
flags=edit,dword
command_filter=proxy_id
[speed]
flags=edit,dword
command_filter=phonebook_speed_dial
)INI";

class BenchRoot : public CZelMenu2
{
  public:
    bool IsRoot() const override { return true; }
};

// The phone book's menu with its lists filled from the phone's store.
struct BookMenu {
    explicit BookMenu(CZelSettingsStore& store) : ini(true, 101, 10), lists(store)
    {
        ParseIniText(kMenuText, &ini, true);
        CZelMenu2::Load(&root, ini, "menu_main");
        lists.Fill(&root);
    }
    ZelDefaultsMap ini;
    BenchRoot root;
    CZelMenuLists lists;
};

void DialLookUp(benchmark::State& state)
{
    Phone& phone = ByEntries(state.range(0));
    phone.Open();
    BookMenu menu(*phone.store);
    CZelMenuLists& lists = menu.lists;
    // A plain number: the look-up goes through the whole book and finds no speed dial.
    const CQzString number("5551234");
    ZelPhoneBookEntry entry;
    for (auto _ : state)
        benchmark::DoNotOptimize(lists.FindSpeedDial(number, &entry));
    state.counters["entries"] = static_cast<double>(menu.root.FindByName("phonebook")->GetChildCount() - 1);
    lists.Detach();
    phone.Close();
}

// The shut-down's save of the book: unchanged, one entry edited at its end, or its first
// entry deleted.
void SaveAtShutDown(benchmark::State& state)
{
    Phone& phone = LargeBook();
    for (auto _ : state) {
        state.PauseTiming();
        phone.Open();
        BookMenu menu(*phone.store);
        CZelMenuLists& lists = menu.lists;
        CZelMenu2* list = menu.root.FindByName("phonebook");
        if (state.range(0) == 1)
            list->GetLastChild()->FindByName("phonebook_name")->m_textValue += " edited";
        if (state.range(0) == 2) {
            CZelMenu2* first = list->GetChild(1);
            first->RemoveChild();
            delete first;
        }
        state.ResumeTiming();
        {
            // As the face saves at its stop: the settings' lock, then the lists.
            CQzSafeLock lock(phone.store->GetLock());
            lists.Save();
        }
        state.PauseTiming();
        lists.Detach();
        phone.Close();
        state.ResumeTiming();
    }
}

void StartAndExit(benchmark::State& state)
{
    Phone& phone = ByEntries(state.range(0));
    const std::vector<std::string> env = E2EEnvironment(
        [&] {
            std::vector<std::string> set = phone.program.Environment();
            set.push_back("WEMBREL_DEBUG=1");
            return set;
        }(),
        {"DISPLAY=", "WAYLAND_DISPLAY="});
    double running = 0, taken = 0, exit = 0, failedExits = 0;
    for (auto _ : state) {
        E2EProcess& process = phone.program.Process();
        // A log of this run alone: the process appends to it.
        const std::filesystem::path log = phone.program.Dir() / "wembrel.log";
        std::filesystem::remove(log);
        const Clock::time_point start = Clock::now();
        if (!process.Start({WEMBREL_PROGRAM, "-headless"}, env, log) ||
            !process.WaitForText(E2EPhoneProgram::kReady, std::chrono::minutes(5))) {
            state.SkipWithError("the program did not start");
            return;
        }
        const Clock::time_point ready = Clock::now();
        if (!process.WaitForText("phone book: ", std::chrono::minutes(5))) {
            state.SkipWithError("the program did not take its phone book");
            process.Stop();
            return;
        }
        const Clock::time_point book = Clock::now();
        const int code = process.Stop(std::chrono::minutes(2));
        const Clock::time_point ended = Clock::now();
        state.SetIterationTime(Seconds(start, book) + Seconds(book, ended));
        running += Seconds(start, ready);
        taken += Seconds(start, book);
        exit += Seconds(book, ended);
        failedExits += code != 0 ? 1 : 0;
    }
    state.counters["running_s"] = benchmark::Counter(running, benchmark::Counter::kAvgIterations);
    state.counters["book_taken_s"] = benchmark::Counter(taken, benchmark::Counter::kAvgIterations);
    state.counters["exit_s"] = benchmark::Counter(exit, benchmark::Counter::kAvgIterations);
    state.counters["failed_exits"] = failedExits;
}

} // namespace

BENCHMARK(ImportAndStore)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(ReadStoredBook)->Arg(0)->Arg(kContacts)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(DialLookUp)->Arg(0)->Arg(kContacts)->Unit(benchmark::kMicrosecond);
BENCHMARK(SaveAtShutDown)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(StartAndExit)
    ->Arg(0)
    ->Arg(kContacts)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

BENCHMARK_MAIN();
