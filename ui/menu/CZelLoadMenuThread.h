#pragma once
// The short-lived thread that builds the menu tree from the menu text. It builds into a
// tree of its own, which the root takes over on its owner's thread once told; so a run
// that does not stop within its bound is left to end on its own without touching a tree
// anybody else holds.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "QzUtils/CQzThread.h"
#include "ui/menu/CZelMenu2.h"

class CZelLoadMenuThread2 : public CQzThread
{
  public:
    // How long a running load may take to stop, and the thread to start.
    static constexpr uint32_t kStopWaitMs = 5000;
    static constexpr uint32_t kStartWaitMs = 60000;
    static constexpr int32_t kPriorityBelowNormal = -1;

    // text: the menu text; loaded runs on this thread once the tree is built, and must hand
    // over to the owner's thread, which then takes the tree.
    CZelLoadMenuThread2(std::string text, std::function<void()> loaded);

    // The tree built from the section "menu_main", handed over once; null before the run
    // ended, when the text held no menu, or when the run was stopped.
    std::unique_ptr<CZelMenu2> TakeTree();

    bool HasMessageQueue() override { return false; }
    int32_t Execute() override;
    int32_t RequestStop() override;

  protected:
    ~CZelLoadMenuThread2() override = default;

  private:
    std::string m_text;
    std::function<void()> m_loaded;
    std::atomic<bool> m_stop{false};
    std::mutex m_treeLock;
    std::unique_ptr<CZelMenu2> m_tree;
};
