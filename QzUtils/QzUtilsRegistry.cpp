#include "QzUtils/QzUtilsRegistry.h"

#include <cstring>
#include <string>
#include <vector>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "platform/errors/QzPlatformErrors.h"

namespace
{

constexpr uint32_t kLevel = 6;

std::string Name(const char* valueName)
{
    return valueName != nullptr ? valueName : "";
}

bool Query(HKEY root, const CQzString& key, const char* valueName, uint32_t* type, std::vector<uint8_t>* data)
{
    return QzRegStoreQueryValue(root, key.GetString(), Name(valueName), type, data) == QZ_ERROR_SUCCESS;
}

// A write that did not happen is never silent.
bool Check(uint32_t error, const char* what, const CQzString& key, const char* valueName)
{
    if (error == QZ_ERROR_SUCCESS)
        return true;
    CQzString description;
    description.Format("Unable to %s registry value \"%s\" under \"%s\".", what, Name(valueName).c_str(),
                       key.GetString());
    std::string detail = QzRegStoreLastErrorText();
    QzReportError(true, 0x80070000u | (error & 0xFFFFu), description.GetString(), kLevel, nullptr,
                  detail.empty() ? nullptr : detail.c_str(), error);
    return false;
}

bool Write(HKEY root, const CQzString& key, const char* valueName, uint32_t type, const void* data,
           size_t size)
{
    return Check(QzRegStoreSetValue(root, key.GetString(), Name(valueName), type, data, size), "write", key,
                 valueName);
}

} // namespace

bool QzRegReadString(HKEY root, const CQzString& key, const char* valueName, CQzString& text)
{
    try {
        uint32_t type = REG_NONE;
        std::vector<uint8_t> data;
        if (!Query(root, key, valueName, &type, &data) || (type != REG_SZ && type != REG_EXPAND_SZ))
            return false;
        data.push_back(0);
        text = reinterpret_cast<const char*>(data.data());
        if (data[0] == 0)
            text.Empty();
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool QzRegReadBinary(HKEY root, const CQzString& key, const char* valueName, uint8_t** data, uint32_t* length)
{
    try {
        if (data != nullptr)
            *data = nullptr;
        if (length != nullptr)
            *length = 0;
        if (data == nullptr || length == nullptr)
            return false;
        uint32_t type = REG_NONE;
        std::vector<uint8_t> bytes;
        if (!Query(root, key, valueName, &type, &bytes) || type != REG_BINARY ||
            bytes.size() > UINT32_MAX - 1)
            return false;
        auto* block = static_cast<uint8_t*>(QzAlloc(bytes.size() + 1));
        if (block == nullptr)
            return false;
        if (!bytes.empty())
            std::memcpy(block, bytes.data(), bytes.size());
        *data = block;
        *length = static_cast<uint32_t>(bytes.size());
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool QzRegReadDWORD(HKEY root, const CQzString& key, const char* valueName, uint32_t* value)
{
    try {
        uint32_t type = REG_NONE;
        std::vector<uint8_t> data;
        if (value == nullptr || !Query(root, key, valueName, &type, &data) || type != REG_DWORD ||
            data.size() != sizeof(uint32_t))
            return false;
        std::memcpy(value, data.data(), sizeof(uint32_t));
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool QzRegWriteString(HKEY root, const CQzString& key, const char* valueName, const char* text)
{
    try {
        if (text == nullptr)
            text = "";
        return Write(root, key, valueName, REG_SZ, text, std::strlen(text) + 1);
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool QzRegWriteBinary(HKEY root, const CQzString& key, const char* valueName, const void* data,
                      uint32_t length)
{
    try {
        if (data == nullptr && length != 0)
            return false;
        return Write(root, key, valueName, REG_BINARY, data, length);
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool QzRegWriteDWORD(HKEY root, const CQzString& key, const char* valueName, uint32_t value)
{
    try {
        return Write(root, key, valueName, REG_DWORD, &value, sizeof(value));
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool QzRegDeleteValue(HKEY root, const CQzString& key, const char* valueName)
{
    try {
        uint32_t error = QzRegStoreDeleteValue(root, key.GetString(), Name(valueName));
        if (error == QZ_ERROR_FILE_NOT_FOUND)
            return false;
        return Check(error, "delete", key, valueName);
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool QzRegDeleteKey(HKEY root, const CQzString& key)
{
    try {
        uint32_t error = QzRegStoreDeleteTree(root, key.GetString());
        if (error == QZ_ERROR_FILE_NOT_FOUND)
            return false;
        return Check(error, "delete the key of", key, "");
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool QzRegEnumKeys(HKEY root, const CQzString& key, CQzList<CQzString>& names)
{
    try {
        std::vector<std::string> found;
        if (QzRegStoreEnumKeys(root, key.GetString(), &found) != QZ_ERROR_SUCCESS)
            return false;
        for (const std::string& name : found)
            names.AddTail(CQzString(name.c_str()));
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool QzRegEnumValues(HKEY root, const CQzString& key, CQzList<CQzString>& names, CQzList<uint32_t>& types)
{
    try {
        std::vector<QzRegValueInfo> found;
        if (QzRegStoreEnumValues(root, key.GetString(), &found) != QZ_ERROR_SUCCESS || found.empty())
            return false;
        for (const QzRegValueInfo& value : found) {
            names.AddTail(CQzString(value.name.c_str()));
            types.AddTail(value.type);
        }
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool QzRegReadValueList(HKEY root, const CQzString& key, uint32_t type, CQzList<CQzString>& names)
{
    try {
        CQzList<CQzString> allNames;
        CQzList<uint32_t> allTypes;
        if (!QzRegEnumValues(root, key, allNames, allTypes))
            return false;
        auto typePos = allTypes.GetHeadPosition();
        for (auto namePos = allNames.GetHeadPosition(); namePos != nullptr && typePos != nullptr;) {
            const CQzString& name = allNames.GetNext(namePos);
            if (allTypes.GetNext(typePos) == type)
                names.AddTail(name);
        }
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}
