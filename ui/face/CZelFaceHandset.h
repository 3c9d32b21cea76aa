#pragma once
// The USB hand-set's hook as the face sees it: lifted, it takes a ringing line, the next
// line with a call after a flash, or a line to dial on, and may bring the face forward;
// put down, it starts a flash (the line is let go, and hung up unless lifted again within
// a second) or hangs up at once. It tells the hand-set when to ring. On the face's thread.
#include <cstdint>

class CZelFaceLines;
class CZelFaceWindow;
struct ZelFacePeers;

// What the hand-set needs of the face it belongs to.
class IZelFaceHandsetHost
{
  public:
    // The line chosen as a person's pick (-1: none).
    virtual void SelectLineForHandset(int32_t line) = 0;
    // A line to dial on asked of the SIP component.
    virtual void DialOnLineForHandset(int32_t line) = 0;
    // The tick runs while a flash lasts.
    virtual void UpdateTickTimer() = 0;

  protected:
    ~IZelFaceHandsetHost() = default;
};

class CZelFaceHandset
{
  public:
    CZelFaceHandset(CZelFaceLines& lines, CZelFaceWindow& window, const ZelFacePeers& peers,
                    IZelFaceHandsetHost& host)
        : m_lines(lines), m_window(window), m_peers(peers), m_host(host)
    {
    }

    // Lifted; chooseLine: by the hand-set itself (not a line chosen on the face).
    void OffHook(bool chooseLine);
    // Put down; hangUp: by the hand-set itself (not the face's own line choice).
    void OnHook(bool hangUp);
    // A flash over a second old ends: the line let go is hung up.
    void EndFlash(uint64_t now);
    bool IsFlashing() const { return m_onHookStamp != 0; }
    // The hand-set rings while it is down and a call comes in.
    void UpdateRing();
    // The provider's word on whether the hand-set's hook moves the face.
    bool PopToTop() const { return m_popToTop; }
    void SetPopToTop(bool popToTop) { m_popToTop = popToTop; }

  private:
    CZelFaceLines& m_lines;
    CZelFaceWindow& m_window;
    const ZelFacePeers& m_peers;
    IZelFaceHandsetHost& m_host;
    bool m_offHook = false;
    uint64_t m_onHookStamp = 0;
    bool m_popToTop = true;
};
