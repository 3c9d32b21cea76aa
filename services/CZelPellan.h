#pragma once
// The announcement client: keeps one TCP connection to an announcement server, fetches
// its play list, downloads the announcement files into a cache folder, hands each
// complete file to the audio manager and reports its plays back, on a thread of its own
// (below normal priority).
#include <cstdint>
#include <cstdio>

#include "QzCodec/IQzCodecObjects.h"
#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzStopFlag.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/CQzListMap.h"
#include "QzUtils/CQzTimer.h"
#include "QzUtils/QzOwnedBlock.h"
#include "app/IZelAppModule.h"
#include "app/interfaces/CQzProxyIQzConnectionSink.h"
#include "app/interfaces/CQzProxyIZelPellan.h"
#include "app/interfaces/IZelAudioManager.h"
#include "app/interfaces/IZelSIPUI.h"
#include "services/CZelFramedClient.h"

class CQzMarshalMessage;

enum EPellanConnectionState : uint32_t {
    PELLAN_IDLE = 0,    // no connection, or an attempt pending
    PELLAN_OPENED = 1,  // Version and Hello sent
    PELLAN_VERSION = 2, // the server's Version came, Ready sent
    PELLAN_READY = 3,   // the play list asked for; downloads, reports and pings run
};

class CZelPellan : public CQzLifeTime,
                   public IZelPellan,
                   public IQzTimerSink,
                   public IQzConnectionSink,
                   private IZelFramedClientOwner
{
  public:
    // One file of the play list.
    struct STPlayListEntry {
        STPlayListEntry() = default;
        STPlayListEntry(const STPlayListEntry&) = delete;
        STPlayListEntry& operator=(const STPlayListEntry&) = delete;
        // Deletes an unfinished download's file; a complete file stays.
        ~STPlayListEntry();

        GUID groupId{};
        GUID fileId{};
        bool stale = false;
        CQzString friendlyName;
        uint32_t fileType = 0;
        uint32_t fileFormat = 0;
        uint32_t fileSize = 0;
        uint32_t weight = 0;
        uint32_t remaining[3] = {}; // plays left at call begin, during calls, at call end
        uint32_t bytesStored = 0;   // next offset to ask for
        bool complete = false;      // the ".vox" file is in the cache
        bool requestOutstanding = false;
        GUID requestId{};
        uint64_t requestTime = 0;
        // Rounds that brought no data (refused, wrong, too long, unanswered): after a few
        // the entry is passed over so that it cannot hold up the files behind it.
        uint32_t failedRounds = 0;
        TQzOwnedBlock<uint8_t> frame; // partial source frame of the download
        uint32_t frameFill = 0;
        std::FILE* file = nullptr; // the ".voxtmp" file being written
        CQzString path;
        IQzAudioCodec* decoder = nullptr;
        uint32_t unreported[3] = {};
        CQzString messageText;
        CQzString messageURL;
        uint32_t messageDisplayTime = 0;
        uint32_t messageFlags = 0;
    };

    // app: the module's face, for settings, addresses and the connection server.
    explicit CZelPellan(IZelAppModule& app);
    ~CZelPellan() override;

    QZ_FORWARD_REFERENCE();

    int32_t Init(uint32_t phase) override;
    int32_t Done(uint32_t phase) override;

    // IZelPellan
    int32_t NotifyReloadSettings() override;
    int32_t NotifyKeepAliveDurationOkay(uint32_t milliseconds) override;
    int32_t NotifyLinesActive(uint32_t lineRecords) override;
    int32_t NotifyReportPlayed(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3, uint32_t fileId4,
                               uint32_t playsBegin, uint32_t playsDuring, uint32_t playsEnd) override;
    int32_t NotifyDisplayTextAd(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3,
                                uint32_t fileId4) override;

    // IQzTimerSink
    int32_t NotifyTimeEvent(uint32_t timerId, uint32_t reason) override;

    // IQzConnectionSink
    uint32_t OnListening(uint32_t id) override;
    uint32_t OnConnection(uint32_t id) override;
    uint32_t OnAccept(uint32_t newId, uint32_t listenerId, CQzIPAddress remote, SOCKET socket) override;
    uint32_t OnDataArrived(uint32_t id, uint8_t* data, uint32_t length) override;
    uint32_t OnPacketArrivedFrom(uint32_t id, CQzIPAddress sender, uint8_t* data, uint32_t length) override;
    uint32_t OnDataSendReady(uint32_t id) override;
    uint32_t OnClose(uint32_t id) override;
    uint32_t OnAdoptSocket(uint32_t id, SOCKET socket) override;

    // The cache folder: "wembrel/announcements" in the user's XDG cache folder, else the
    // program's folder.
    static CQzString GetCacheFolder();
    // The file id as 32 upper-case hexadecimal digits, the key of its saved counts.
    static CQzString GuidDigits(const GUID& id);
    // The message window block of a text announcement; empty when text or URL is empty.
    // Quotes, backslashes and line breaks in the text and the URL are escaped, so each
    // value stays on its line.
    static CQzString BuildTextAdBlock(const STPlayListEntry& entry);
    // The bytes an entry's file takes in the cache once converted to samples.
    static uint64_t CachedBytes(const STPlayListEntry& entry);

    // For tests, on the component's thread.
    EPellanConnectionState GetState() const { return m_state; }
    uint32_t GetConnectionId() const { return m_link.HasConnection() ? 1 : 0; }
    uint64_t GetDisconnectTime() const { return m_disconnectTime; }
    bool IsPlayListComplete() const { return m_playListComplete; }
    bool IsPausing() const { return m_link.IsBackingOff(); }
    const CQzListMap<GUID, STPlayListEntry*>& GetPlayList() const { return m_playList; }
    const CQzIPAddress& GetServerAddress() const { return m_link.GetServerAddress(); }
    bool IsLookingUpServersForTest() const { return m_serverLookUp.IsWaiting(); }

  private:
    QZ_SERVE_INTERFACE(CZelPellan, IZelPellan, CQzProxyIZelPellan, ZEL_REGISTRATION_PELLAN);
    QZ_SERVE_INTERFACE(CZelPellan, IQzTimerSink, CQzProxyIQzTimerSink, nullptr);
    QZ_SERVE_INTERFACE(CZelPellan, IQzConnectionSink, CQzProxyIQzConnectionSink, nullptr);

    using Assoc = CQzListMap<GUID, STPlayListEntry*>::CAssoc;

    // Connection and login.
    void LocateServers();
    // Takes the servers once their look-up is done.
    void PollServerLookUp(uint64_t now);
    void Reconnect();
    // The tick runs while there is a connection or a wait for the next one.
    void UpdateTimer();
    // A refused queue ends the connection, unless it is being ended already.
    void SendMessage(CQzMarshalMessage& message, bool reconnectWhenRefused = true);
    void SendDisconnect(bool reconnectWhenRefused = true);

    // IZelFramedClientOwner
    void OnFramedConnected() override;
    bool CanTakeFrames() const override { return m_audio != nullptr && m_ui != nullptr; }
    bool OnFrame(uint32_t type, const uint8_t* fields, uint32_t length) override;
    void OnFramedFault() override { Reconnect(); }
    void OnFramedClosed() override;
    void OnBackOffOver() override { Reconnect(); }
    void OnServerDisconnect(uint32_t reason, const CQzString& phrase);
    void ShowDiagnostic(const CQzString& text);

    // Play list, hand-over and reports.
    void OnPlayListBegin(const uint32_t rules[4]);
    void OnPlayListEntry(STPlayListEntry* entry);
    void OnPlayListEnd();
    void AnnounceEntry(STPlayListEntry& entry);
    void SendReportPlayedFile();
    void SaveRemainingCounts(const STPlayListEntry& entry);
    void DestroyPlayList();

    // Download and cache.
    void RequestNextFileData();
    void OnNotifyVOXFileData(const GUID& requestId, uint32_t readStatus, const uint8_t* blob,
                             uint32_t length);
    bool StoreFileData(STPlayListEntry& entry, const uint8_t* blob, uint32_t length);
    bool CompleteDownload(Assoc* assoc);
    static void AbortDownload(STPlayListEntry& entry);
    void CountFailedRound(STPlayListEntry& entry);
    void ScanCache(bool deleteUnknown);

    IZelAppModule& m_app;
    IZelAudioManager* m_audio = nullptr;
    IZelSIPUI* m_ui = nullptr;
    uint32_t m_timerId = 0;
    CQzStopFlag m_stop;

    bool m_enabled = false;
    CQzString m_host;
    bool m_located = false;
    CZelFramedServersLookUp m_serverLookUp;
    uint32_t m_lookUpTimer = 0; // polls the look-up while it waits

    // The connection; the pause a server's Disconnect asks for is its back-off.
    CZelFramedClient m_link;
    EPellanConnectionState m_state = PELLAN_IDLE;

    uint64_t m_disconnectTime = 0;
    uint64_t m_lastChunkRequest = 0;

    uint32_t m_linesActive = 0;
    bool m_playListComplete = false;
    uint32_t m_rules[4] = {};
    CQzListMap<GUID, STPlayListEntry*> m_playList{17, 10};
};
