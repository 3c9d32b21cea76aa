#pragma once
// A module with a private registry file and only the built-in defaults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "program/CZelWembrelModule.h"
#include "platform/registry/QzRegistryStore.h"

class ModuleWithPrivateRegistry : public ::testing::Test
{
  protected:
    explicit ModuleWithPrivateRegistry(const char* registryRoot) : m_registryRoot(registryRoot) {}

    void SetUp() override
    {
        char pattern[] = "/tmp/qz-module-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        setenv("WEMBREL_REGISTRY", (m_dir + "/user.db").c_str(), 1);
        QzRegStoreClose();
        m_module = new CZelWembrelModule();
        m_module->GetSettings().SetRegistryRoot(m_registryRoot);
        m_module->GetSettings().LoadDefaults(true);
    }
    void TearDown() override
    {
        m_module->Release();
        QzRegStoreClose();
        unsetenv("WEMBREL_REGISTRY");
        std::filesystem::remove_all(m_dir);
    }

    const char* m_registryRoot;
    std::string m_dir;
    CZelWembrelModule* m_module = nullptr;
};
