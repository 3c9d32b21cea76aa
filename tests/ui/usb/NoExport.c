/* A library that is no handset plug-in: it lacks the export. Built as C, so the plug-in
 * header is also proven to stand alone in a C compiler. */
#include "app/ZelUSBPhoneAbi.h"

static void Release(IZelUSBPhoneDevice* self)
{
    (void)self;
}

static const IZelUSBPhoneDeviceVtbl kVtbl = {ZEL_USB_PHONE_VERSION, 0, &Release, 0, 0, 0, 0, 0, 0, 0, 0, 0};

void ZelGetUSBPhoneInterfaceMisspelt(IZelUSBPhone* host, IZelUSBPhoneDevice** device)
{
    static IZelUSBPhoneDevice d = {&kVtbl};
    (void)host;
    *device = &d;
}
