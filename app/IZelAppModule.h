#pragma once
// What a component needs of the program's module: the settings and the codec table, the
// accounts, the dial target of the command line, the network addresses and levels, the
// connection server, and the user's exit. The module implements it and hands it to a
// component when it creates it; no component knows the module itself.
#include <cstdint>

#include "QzNet/CQzConnectionServer.h"
#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/CQzString.h"
#include "app/CZelCodecTable.h"
#include "app/CZelSettingsStore.h"

class CZelProxyInfo; // the account record of the SIP component

class IZelAppModule
{
  public:
    virtual CZelSettingsStore& GetSettings() = 0;
    virtual CZelCodecTable& GetCodecTable() = 0;
    virtual CQzConnectionServer* GetConnectionServer() = 0;

    virtual bool IsHeadless() const = 0;
    // Ends the main thread's message loop; callable from any thread.
    virtual void Quit() = 0;
    // The dial target of the command line, handed out once.
    virtual void TakeCommandLineTarget(CQzString* out) = 0;
    // The "-m=" mutex, made once when a name was given.
    virtual void CreateCommandLineMutex() = 0;

    // Accounts 0 to 9 from the keys "general:<name>" (account 0) or "general:<name><index>".
    // With strict, a refused text or an account that is not usable leaves the record
    // reset and fails.
    virtual bool LoadProxyInfo(uint32_t index, CZelProxyInfo* account, bool strict) = 0;
    // An empty account deletes the index's values; the password goes enciphered.
    virtual bool StoreProxyInfo(uint32_t index, CZelProxyInfo* account) = 0;
    // The account written back as the account record holds it (loaded, then stored); with
    // asDefault the default record's values instead (an empty account: its values go). An
    // account holding a value the record refuses is left as it is.
    virtual bool RewriteProxyInfo(uint32_t index, bool asDefault) = 0;
    static constexpr uint32_t kZelAccountCount = 10;

    // Network settings as found at start-up: copies taken under the settings lock.
    virtual void GetIPAddress(CQzIPAddress* out) = 0;
    // The SIP address the user or provider configured ("hosts:ListenSIPAddress" with
    // auto-detection off), with the SIP port; null when the address was detected.
    virtual void GetConfiguredIPAddress(CQzIPAddress* out) { out->Clear(); }
    virtual void GetRTPAddress(CQzIPAddress* out) = 0;
    virtual void GetPublicAddress(CQzIPAddress* out) = 0;
    virtual void SetPublicAddress(const CQzIPAddress& address) = 0;
    virtual void GetDNSServers(CQzList<CQzIPAddress>* out) = 0;
    virtual void GetLevels(uint32_t* microphone, uint32_t* speaker, uint32_t* silence,
                           uint32_t* speakerSilence) = 0;
    virtual void SetLevels(uint32_t microphone, uint32_t speaker, uint32_t silence,
                           uint32_t speakerSilence) = 0;
    virtual void SetLevels(uint32_t microphone, uint32_t speaker, uint32_t silence) = 0;
    virtual void SetCallOptions(bool doNotDisturb, bool autoAnswer, bool autoConference) = 0;
    // Reads the network settings again (name servers, listen addresses and ports, the NAT
    // firewall's address); names are looked up within a bound.
    virtual bool InitNetworkSettings() = 0;
    // Removes the program's settings from the registry (the service dial code).
    virtual bool CleanRegistry() = 0;

  protected:
    ~IZelAppModule() = default;
};
