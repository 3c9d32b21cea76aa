/*
 * Runs the menu load on a thread of its own. It parses the text into an ini map, builds a private
 * tree from it with m_stop as the abort flag, publishes the tree under m_treeLock and then calls
 * loaded.
 */
#include "ui/menu/CZelLoadMenuThread.h"

#include <new>

#include "app/CZelSettingsStore.h"

CZelLoadMenuThread2::CZelLoadMenuThread2(std::string text, std::function<void()> loaded)
    : m_text(std::move(text)), m_loaded(std::move(loaded))
{
    SetName("menu loader");
}

std::unique_ptr<CZelMenu2> CZelLoadMenuThread2::TakeTree()
{
    std::lock_guard<std::mutex> lock(m_treeLock);
    // Moving out leaves null, so only the first take gets the tree.
    return std::move(m_tree);
}

int32_t CZelLoadMenuThread2::RequestStop()
{
    // The loader looks at this between items.
    m_stop = true;
    return CQzThread::RequestStop();
}

int32_t CZelLoadMenuThread2::Execute()
{
    std::unique_ptr<CZelMenu2> tree(new (std::nothrow) CZelMenu2);
    ZelDefaultsMap ini(true, 1021, 10);
    ParseIniText(m_text.c_str(), &ini, true);
    // The text is not needed again, whatever comes.
    std::string().swap(m_text);
    if (tree == nullptr || ini.IsEmpty() || m_stop)
        return 0;
    if (!CZelMenu2::Load(tree.get(), ini, "menu_main", &m_stop))
        return 0;
    ini.RemoveAll();
    if (m_stop)
        return 0;
    {
        std::lock_guard<std::mutex> lock(m_treeLock);
        m_tree = std::move(tree);
    }
    // Called after the lock is released, so the callback may call TakeTree without waiting on it.
    if (m_loaded)
        m_loaded();
    return 1;
}
