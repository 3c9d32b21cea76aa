#ifndef ZEL_USB_PHONE_ABI_H
#define ZEL_USB_PHONE_ABI_H
/*
 * The interface between the phone and a USB handset plug-in: a shared library that
 * exports, with C linkage,
 *
 *     void ZelGetUSBPhoneInterface(IZelUSBPhone* host, IZelUSBPhoneDevice** device);
 *
 * The phone calls it once after loading the library, with its own face and the address
 * of a device pointer for the plug-in to fill; a null device (or one whose version or
 * operations the phone does not know) unloads the library again and no operation of it
 * is called. Both tables start with a version field: a plug-in may leave *device null
 * when host->vtbl->version is not one it knows, and the phone refuses a device whose
 * version is not ZEL_USB_PHONE_VERSION. Every operation takes its interface pointer
 * first.
 *
 * The phone calls the device from one thread of its own, never from two at once. The
 * plug-in may call the host face from any thread, also at once from several; each call
 * returns at once. Once Release was called the host face does nothing any more (and says
 * so once), but stays valid to call for the life of the process.
 *
 * A plug-in is loaded only when it is listed in the machine's handset list, a file only
 * its owner (root or the user) may write, one "name=absolute library path" per line,
 * and when the library itself is owned by root or the user and writable by nobody else.
 * See README.md.
 *
 * Plain C (C99), so that a plug-in can be written in C or C++ with this header alone.
 */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZEL_USB_PHONE_VERSION 1u
#define ZEL_USB_PHONE_EXPORT "ZelGetUSBPhoneInterface"

/* Option ids of SetOption; the block is one byte (0 or 1) that the plug-in hands back
 * through FreeMessageData. */
#define ZEL_USB_OPTION_MUTE 2000u
#define ZEL_USB_OPTION_CLICK_AFTER_OFF_HOOK_IS_DIAL 2001u

/* Handset events of NotifyHandsetEvent and what their data points to. The phone hands
 * each event's data back through FreeEventData once it has handled it. */
#define ZEL_USB_EVENT_AUDIO_DEVICE 1000u /* int32_t: a sound device id; -1 = the configured one */
#define ZEL_USB_EVENT_MUTE 1001u         /* uint8_t: non-zero = muted */
#define ZEL_USB_EVENT_HANG_UP 1002u      /* none */
#define ZEL_USB_EVENT_DIAL 1003u         /* none */
#define ZEL_USB_EVENT_MENU 1004u         /* uint32_t: a ZEL_USB_MENU_* direction, or none */
#define ZEL_USB_EVENT_ALLOW_TONES 1005u  /* none */
#define ZEL_USB_EVENT_RESERVED1 1006u    /* ignored */
#define ZEL_USB_EVENT_RESERVED2 1007u    /* ignored */
#define ZEL_USB_EVENT_KEY 1008u          /* ZelUSBKeyEvent */
#define ZEL_USB_EVENT_CALL 1009u         /* none */

#define ZEL_USB_MENU_UP 0u
#define ZEL_USB_MENU_DOWN 1u
#define ZEL_USB_MENU_ESCAPE 2u
#define ZEL_USB_MENU_RETURN 3u

/* The data of ZEL_USB_EVENT_KEY: a key of the Windows virtual-key numbering. */
typedef struct ZelUSBKeyEvent {
    uint8_t down; /* non-zero: pressed, else released */
    uint32_t virtualKey;
} ZelUSBKeyEvent;

/* The message the phone hands to HandleWindowMessage. The phone on Linux has no window
 * for the plug-in: "window" is the host token that Start received, and the one message
 * the plug-in gets is the poll timer's tick (ZEL_USB_WM_TIMER, wParam the timer's id,
 * lParam 0), right after the phone's own tick work. */
typedef struct ZelUSBHostMessage {
    uintptr_t window;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
} ZelUSBHostMessage;

#define ZEL_USB_WM_TIMER 0x0113u

typedef struct IZelUSBPhone IZelUSBPhone;
typedef struct IZelUSBPhoneDevice IZelUSBPhoneDevice;

/* The host's face, handed to the plug-in by the export. */
typedef struct IZelUSBPhoneVtbl {
    uint32_t version; /* ZEL_USB_PHONE_VERSION */
    void (*NotifyOnHook)(IZelUSBPhone* self);
    void (*NotifyOffHook)(IZelUSBPhone* self);
    /* '0' to '9', '*', '#'; other characters are ignored. */
    void (*NotifyKey)(IZelUSBPhone* self, char key);
    /* An event id above with its data (the plug-in's, handed back by FreeEventData). */
    void (*NotifyHandsetEvent)(IZelUSBPhone* self, uint32_t eventId, void* data);
    /* Hands back the block of a SetOption call; the phone frees it. */
    void (*FreeMessageData)(IZelUSBPhone* self, uint32_t optionId, void* data);
} IZelUSBPhoneVtbl;

struct IZelUSBPhone {
    const IZelUSBPhoneVtbl* vtbl;
};

/* The plug-in's device. Every operation must be set. */
typedef struct IZelUSBPhoneDeviceVtbl {
    uint32_t version; /* ZEL_USB_PHONE_VERSION */
    /* The first call; false: the handset cannot be used, and no other operation follows. */
    bool (*Open)(IZelUSBPhoneDevice* self);
    /* The last call; the device and the host face are not used after it. */
    void (*Release)(IZelUSBPhoneDevice* self);
    /* The period of Poll, in milliseconds (at least 10 is used). */
    uint32_t (*GetPollInterval)(IZelUSBPhoneDevice* self);
    /* The sound device to use in place of a configured one (speaker, microphone, ring). */
    int32_t (*MapAudioDeviceID)(IZelUSBPhoneDevice* self, int32_t configuredId);
    /* After Open. programPath: the phone program's file (where a Windows plug-in gets the
     * program's instance); host: a non-zero token that stands for the host's window and
     * comes back in ZelUSBHostMessage.window. False: the handset cannot be used (Release
     * follows). */
    bool (*Start)(IZelUSBPhoneDevice* self, const char* programPath, uintptr_t host);
    /* Before Release, when the handset is unloaded. */
    void (*Stop)(IZelUSBPhoneDevice* self);
    /* Each tick of the poll timer, as a message (see ZelUSBHostMessage). *callDefault is
     * true on entry; the phone has no default handling, so it and the result are only
     * kept for plug-ins that share their code with a Windows build. */
    intptr_t (*HandleWindowMessage)(IZelUSBPhoneDevice* self, const ZelUSBHostMessage* message,
                                    bool* callDefault);
    void (*Poll)(IZelUSBPhoneDevice* self);
    void (*SetRinging)(IZelUSBPhoneDevice* self, bool ringing);
    /* An option id above with its one-byte block, handed back through FreeMessageData. */
    void (*SetOption)(IZelUSBPhoneDevice* self, uint32_t optionId, void* data);
    /* Hands an event's data back to the plug-in after the phone handled the event. */
    void (*FreeEventData)(IZelUSBPhoneDevice* self, uint32_t eventId, void* data);
} IZelUSBPhoneDeviceVtbl;

struct IZelUSBPhoneDevice {
    const IZelUSBPhoneDeviceVtbl* vtbl;
};

typedef void (*ZelGetUSBPhoneInterfaceFunction)(IZelUSBPhone* host, IZelUSBPhoneDevice** device);

#ifdef __cplusplus
}
#endif

#endif
