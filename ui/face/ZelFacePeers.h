#pragma once
// The other components the face talks to; any may be missing (calls to it are skipped).
#include "app/interfaces/IZelAudioManager.h"
#include "app/interfaces/IZelHTTPCalls.h"
#include "app/interfaces/IZelLanthor.h"
#include "app/interfaces/IZelPellan.h"
#include "app/interfaces/IZelRTPManager.h"
#include "app/interfaces/IZelSIPProtocol.h"
#include "app/interfaces/IZelUSB.h"

struct ZelFacePeers {
    IZelSIPProtocol* sip = nullptr;
    IZelHTTPCalls* http = nullptr;
    IZelAudioManager* audio = nullptr;
    IZelUSB* usb = nullptr;
    IZelRTPManager* rtp = nullptr;
    IZelLanthor* lanthor = nullptr;
    IZelPellan* pellan = nullptr;
};
