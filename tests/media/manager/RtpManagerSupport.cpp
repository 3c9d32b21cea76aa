#include "tests/media/manager/RtpManagerSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "QzUtils/CQzTimer.h"
#include "app/ZelSettings.h"
#include "platform/msg/QzPlatformMsg.h"
#include "platform/registry/QzRegistryStore.h"
#include "platform/time/QzPlatformTime.h"
#include "tests/support/QzFunctionStub.h"

namespace rtpmgr
{

namespace
{

int Bind(uint32_t ip, uint16_t port, uint16_t* bound)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ip);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    if (bound != nullptr)
        *bound = ntohs(address.sin_port);
    return fd;
}

} // namespace

TestApp::TestApp()
{
    char pattern[] = "/tmp/qz-rtpmgr-XXXXXX";
    if (mkdtemp(pattern) != nullptr)
        m_dir = pattern;
    setenv("WEMBREL_REGISTRY", (m_dir + "/user.db").c_str(), 1);
    QzRegStoreClose();
    m_settings.SetRegistryRoot("Software\\RtpManagerTest");
    m_settings.LoadDefaults(true);
    ZelAttachSettings(&m_settings);
    m_server.Start(0);
}

TestApp::~TestApp()
{
    m_server.Stop();
    ZelDetachSettings(&m_settings);
    QzRegStoreClose();
    unsetenv("WEMBREL_REGISTRY");
    if (!m_dir.empty())
        std::filesystem::remove_all(m_dir);
}

WorkThread::WorkThread()
{
    m_thread = new CQzQueueThread();
    EXPECT_TRUE(m_thread->Start(QZ_INFINITE, 0));
}

WorkThread::~WorkThread()
{
    m_thread->Stop(QZ_INFINITE);
    m_thread->Release();
}

void WorkThread::Run(std::function<void()> fn)
{
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto finished = std::make_shared<bool>(false);
    auto stub = new QzFunctionStub([fn = std::move(fn), done, finished] {
        fn();
        std::lock_guard<std::mutex> lock(done->first);
        *finished = true;
        done->second.notify_all();
    });
    ASSERT_EQ(QzPostWork(nullptr, Id(), stub, nullptr), 1);
    std::unique_lock<std::mutex> lock(done->first);
    ASSERT_TRUE(done->second.wait_for(lock, std::chrono::seconds(10), [&] { return *finished; }));
}

void DrainBoth(WorkThread& component, WorkThread& peers)
{
    // Finishing a posted call says nothing of the timers of a thread's own queue, which run
    // after posted work (or ride on it): the drain waits until both threads sleep with
    // nothing posted and neither woke meanwhile, so nothing is left in flight between them.
    auto asleep = [&] { return QzMsgThreadIsWaiting(component.Id()) && QzMsgThreadIsWaiting(peers.Id()); };
    auto sleeps = [&] { return std::pair(QzMsgQueueSleeps(component.Id()), QzMsgQueueSleeps(peers.Id())); };
    for (int i = 0; i < 20000; ++i) {
        const auto before = sleeps();
        if (asleep() && asleep() && sleeps() == before)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the component's and its peers' threads did not run dry";
}

void AdvanceInSteps(uint64_t ms, uint64_t step, WorkThread& component, WorkThread& peers)
{
    for (uint64_t done = 0; done < ms; done += step) {
        QzPlatformClockAdvance(std::min(step, ms - done));
        QzGetTimer()->Check();
        DrainBoth(component, peers);
    }
}

bool WaitOnThread(WorkThread& component, const std::function<bool()>& condition)
{
    for (int i = 0; i < 500; ++i) {
        bool met = false;
        component.Run([&] { met = condition(); });
        if (met)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void Journal::Add(std::string entry)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.push_back(std::move(entry));
    m_changed.notify_all();
}

std::vector<std::string> Journal::Entries()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_entries;
}

bool Journal::Has(const std::string& prefix)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (const std::string& e : m_entries)
        if (e.rfind(prefix, 0) == 0)
            return true;
    return false;
}

bool Journal::WaitFor(const std::string& prefix, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] {
        for (const std::string& e : m_entries)
            if (e.rfind(prefix, 0) == 0)
                return true;
        return false;
    });
}

void Journal::Clear()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.clear();
}

int32_t FakeSIP::NotifyRTPReady(uint32_t line, uint16_t rtpPort, uint16_t publicPort)
{
    m_journal.Add("ready " + std::to_string(line) + " " + std::to_string(rtpPort) + " " +
                  std::to_string(publicPort));
    return 0;
}

int32_t FakeSIP::NotifyNATMode(uint32_t mode)
{
    m_journal.Add("natmode " + std::to_string(mode));
    return 0;
}

int32_t FakeSIP::NotifyKeepAliveDurationOkay(uint32_t milliseconds)
{
    m_journal.Add("keepalive " + std::to_string(milliseconds));
    return 0;
}

int32_t FakeCodecManager::Decode(uint32_t line, uint32_t payload, uint32_t timestamp, uint8_t* data,
                                 uint32_t length)
{
    std::string bytes;
    for (uint32_t i = 0; i < length; ++i)
        bytes += std::to_string(data[i]) + (i + 1 < length ? "," : "");
    m_journal.Add("decode " + std::to_string(line) + " " + std::to_string(payload) + " " +
                  std::to_string(timestamp) + " " + bytes);
    if (decodes)
        return CZelCodecManager::Decode(line, payload, timestamp, data, length);
    QzFree(data);
    return 0;
}

int32_t FakeAudioManager::RequestForceLastWasVoice(uint32_t line, uint8_t flag)
{
    m_journal.Add("voice " + std::to_string(line) + " " + std::to_string(flag));
    return 0;
}

int32_t FakeAudioManager::NotifyOrskAudioMode(uint32_t line, uint32_t mode)
{
    m_journal.Add("keymode " + std::to_string(line) + " " + std::to_string(mode));
    return 0;
}

int32_t FakeAudioManager::Play(uint32_t line, int16_t* samples, uint32_t count)
{
    m_journal.Add("play " + std::to_string(line) + " " + std::to_string(count));
    QzFree(samples);
    return 0;
}

int32_t FakeSIPUI::NotifyLineMessage(uint32_t line, uint32_t messageClass, const char* text)
{
    m_journal.Add("message " + std::to_string(line) + " " + std::to_string(messageClass) + " " + text);
    return 0;
}

int32_t FakeLanthor::NotifyRequestRTPPorts(uint32_t line)
{
    m_journal.Add("relay ports " + std::to_string(line));
    return 0;
}

int32_t FakeLanthor::NotifyRequestClosePort(uint16_t port)
{
    m_journal.Add("relay close " + std::to_string(port));
    return 0;
}

int32_t FakeLanthor::NotifySendPacket(uint16_t fromPort, uint32_t toAddress, uint16_t toPort, uint8_t* data,
                                      uint32_t length)
{
    m_journal.Add("relay send " + std::to_string(fromPort) + " " +
                  CQzIPAddress(toAddress, toPort).ToString(true).GetString() + " " + std::to_string(length));
    QzFree(data);
    return 0;
}

UdpPeer::UdpPeer(uint32_t ip, uint16_t port) : m_ip(ip)
{
    m_fd = Bind(ip, port, &m_port);
}

UdpPeer::~UdpPeer()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void UdpPeer::SendTo(uint16_t port, const Bytes& data, uint32_t ip)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ip);
    address.sin_port = htons(port);
    ::sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
}

Bytes UdpPeer::Receive(std::chrono::milliseconds limit)
{
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return {};
    Bytes buffer(2048);
    ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
}

uint16_t FreePortRun(uint16_t count)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint16_t base = 0;
        int fd = Bind(kLoopback, 0, &base);
        if (fd < 0)
            return 0;
        ::close(fd);
        base = static_cast<uint16_t>(base & ~1u);
        if (base < 1024 || base > 65000)
            continue;
        bool free = true;
        for (uint16_t i = 0; i < count && free; ++i) {
            int probe = Bind(kLoopback, static_cast<uint16_t>(base + i), nullptr);
            free = probe >= 0;
            if (probe >= 0)
                ::close(probe);
        }
        if (free)
            return base;
    }
    return 0;
}

} // namespace rtpmgr
