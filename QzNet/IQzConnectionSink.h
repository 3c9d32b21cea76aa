#pragma once
// Receiver of the socket events of the connection server. The server calls it on its own
// thread; components hand over their proxy, so the events run on the component's thread
// in the order the server raised them. Every operation returns 0.
#include <cstdint>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/IQzReference.h"
#include "QzNet/QzNetSocket.h"

struct IQzConnectionSink : IQzReference {
    QZ_DECLARE_IID("{E6CC0B66-B0DC-4e1e-85B6-DA0EB7A45912}");

    // A listener or a datagram socket is bound and served.
    virtual uint32_t OnListening(uint32_t id) = 0;
    // A TCP connect completed.
    virtual uint32_t OnConnection(uint32_t id) = 0;
    // A listener accepted a connection: newId is served by the server and socket is
    // INVALID_SOCKET; with an adopting listener newId is 0 and socket is the caller's.
    virtual uint32_t OnAccept(uint32_t newId, uint32_t listenerId, CQzIPAddress remote, SOCKET socket) = 0;
    // Bytes arrived on a TCP connection; the framework-heap block is the receiver's.
    virtual uint32_t OnDataArrived(uint32_t id, uint8_t* data, uint32_t length) = 0;
    // A datagram arrived; the block (one 0 byte behind the data) is the receiver's.
    virtual uint32_t OnPacketArrivedFrom(uint32_t id, CQzIPAddress sender, uint8_t* data,
                                         uint32_t length) = 0;
    // The connection can take more data.
    virtual uint32_t OnDataSendReady(uint32_t id) = 0;
    // The connection ended, or the command that would have made it failed. Always the last
    // event of an id.
    virtual uint32_t OnClose(uint32_t id) = 0;
    // The socket of a connection was handed over.
    virtual uint32_t OnAdoptSocket(uint32_t id, SOCKET socket) = 0;
    // A socket watched by WatchReadable has something to read (only owners that watch
    // one need to hear of it).
    virtual uint32_t OnReadable(uint32_t /*id*/) { return 0; }
    // A datagram arrived, with the local address (IP only) it was sent to when the socket
    // is bound to every address, else null. Only owners that answer from the address they
    // were asked at need to hear of it; the others hear OnPacketArrivedFrom.
    virtual uint32_t OnPacketArrivedAt(uint32_t id, CQzIPAddress sender, CQzIPAddress /*local*/,
                                       uint8_t* data, uint32_t length)
    {
        return OnPacketArrivedFrom(id, sender, data, length);
    }
    // A listen could not bind its address (error: the socket error number, as
    // WSAEADDRINUSE for a port another socket holds, WSAEADDRNOTAVAIL for an address that
    // is not this machine's); OnClose follows. Only owners that say why need to hear of it.
    virtual uint32_t OnBindRefused(uint32_t /*id*/, CQzIPAddress /*local*/, int32_t /*error*/) { return 0; }

  protected:
    ~IQzConnectionSink() = default;
};
