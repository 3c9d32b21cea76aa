/*
 * Events that carry only ids, sockets, addresses or error codes go through the framework Post. The
 * three receive events carry a data buffer and go through PostHandOver instead. That call passes
 * the buffer to the sink's thread along with its ownership, and returns 0 rather than the sink's
 * result.
 */
#pragma once
// The proxy a component hands the connection server as its sink: every socket event is
// queued to the component's thread, in the order the server raised it.
#include "QzNet/IQzConnectionSink.h"
#include "app/interfaces/CZelProxy.h"

class CQzProxyIQzConnectionSink : public CZelProxyT<IQzConnectionSink>
{
  public:
    uint32_t OnListening(uint32_t id) override { return Post<&IQzConnectionSink::OnListening>(id); }
    uint32_t OnConnection(uint32_t id) override { return Post<&IQzConnectionSink::OnConnection>(id); }
    uint32_t OnAccept(uint32_t newId, uint32_t listenerId, CQzIPAddress remote, SOCKET socket) override
    {
        return Post<&IQzConnectionSink::OnAccept>(newId, listenerId, remote, socket);
    }
    uint32_t OnDataArrived(uint32_t id, uint8_t* data, uint32_t length) override
    {
        // Index 1 names data, since id is at 0. Once queued, the buffer belongs to the sink, so
        // the server must neither read nor free it after this call.
        return PostHandOver<&IQzConnectionSink::OnDataArrived, 1>(id, data, length);
    }
    uint32_t OnPacketArrivedFrom(uint32_t id, CQzIPAddress sender, uint8_t* data, uint32_t length) override
    {
        // Index 2 names data, after id and sender. sender goes into the stub as a copy whose host
        // name is detached from the caller's.
        return PostHandOver<&IQzConnectionSink::OnPacketArrivedFrom, 2>(id, sender, data, length);
    }
    uint32_t OnPacketArrivedAt(uint32_t id, CQzIPAddress sender, CQzIPAddress local, uint8_t* data,
                               uint32_t length) override
    {
        // Index 3 skips id, sender and local. If the stub cannot be built, the buffer is freed
        // here and 0 is still returned.
        return PostHandOver<&IQzConnectionSink::OnPacketArrivedAt, 3>(id, sender, local, data, length);
    }
    uint32_t OnDataSendReady(uint32_t id) override { return Post<&IQzConnectionSink::OnDataSendReady>(id); }
    uint32_t OnClose(uint32_t id) override { return Post<&IQzConnectionSink::OnClose>(id); }
    uint32_t OnAdoptSocket(uint32_t id, SOCKET socket) override
    {
        return Post<&IQzConnectionSink::OnAdoptSocket>(id, socket);
    }
    uint32_t OnReadable(uint32_t id) override { return Post<&IQzConnectionSink::OnReadable>(id); }
    uint32_t OnBindRefused(uint32_t id, CQzIPAddress local, int32_t error) override
    {
        return Post<&IQzConnectionSink::OnBindRefused>(id, local, error);
    }
};
