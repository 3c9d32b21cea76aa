#include <gtest/gtest.h>

#include "QzUtils/CQzReference.h"

namespace
{

struct IQzTestFace : IQzReference {
    QZ_DECLARE_IID("{6870DA88-619D-44c3-A987-F8A6980C7ED8}");
    virtual int32_t Ping() = 0;
};

struct IQzOtherFace : IQzReference {
    QZ_DECLARE_IID("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
    virtual int32_t Pong() = 0;
};

int g_destroyed = 0;

// Plain counted object with one interface: CQzReference first.
class CQzPlain : public CQzReference
{
  public:
    ~CQzPlain() override { ++g_destroyed; }
};

// The shape of every component: an interface first, CQzReference behind it, and a
// second interface after that.
class CQzTwoFaces : public IQzTestFace, public CQzReference, public IQzOtherFace
{
  public:
    QZ_FORWARD_REFERENCE();
    int32_t Ping() override { return 1; }
    int32_t Pong() override { return 2; }
    ~CQzTwoFaces() override { ++g_destroyed; }

  private:
    QZ_REFERENCE_HELPER(CQzTwoFaces, IQzTestFace);
    QZ_REFERENCE_HELPER(CQzTwoFaces, IQzOtherFace);
};

class ReferenceTest : public ::testing::Test
{
  protected:
    void SetUp() override { g_destroyed = 0; }
};

TEST_F(ReferenceTest, CountStartsAtOneAndLastReleaseDestroys)
{
    auto* object = new CQzPlain;
    EXPECT_EQ(object->GetReferenceCount(), 1);
    EXPECT_EQ(object->AddRef(), 2);
    EXPECT_EQ(object->Reference(), 3);
    EXPECT_EQ(object->Unreference(), 2);
    EXPECT_EQ(object->Release(), 1);
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(object->Release(), 0);
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(ReferenceTest, QueryInterfaceNullOutAndIUnknown)
{
    auto* object = new CQzTwoFaces;
    EXPECT_EQ(object->QueryInterface(IQzTestFace::QzIID, nullptr), E_NOINTERFACE);
    void* out = nullptr;
    EXPECT_EQ(static_cast<IQzTestFace*>(object)->QueryInterface(IID_IUnknown, &out), S_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(static_cast<IQzReference*>(out)->AddRef(), 2); // the same object, not counted by QI
    EXPECT_EQ(object->GetReferenceCount(), 2);
    object->Release();
    object->Release();
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(ReferenceTest, HelpersAnswerTheirInterfacesWithTheRightFace)
{
    auto* object = new CQzTwoFaces;
    void* out = nullptr;
    ASSERT_EQ(object->CQzReference::QueryInterface(IQzTestFace::QzIID, &out), S_OK);
    EXPECT_EQ(out, static_cast<IQzTestFace*>(object));
    EXPECT_EQ(static_cast<IQzTestFace*>(out)->Ping(), 1);
    ASSERT_EQ(static_cast<IQzTestFace*>(object)->QueryInterface(IQzOtherFace::QzIID, &out), S_OK);
    EXPECT_EQ(out, static_cast<IQzOtherFace*>(object));
    EXPECT_EQ(static_cast<IQzOtherFace*>(out)->Pong(), 2);
    EXPECT_EQ(object->GetReferenceCount(), 1);

    IID unknown = IQzOtherFace::QzIID;
    unknown.Data4[7] ^= 1;
    out = nullptr;
    EXPECT_EQ(object->QueryInterface(unknown, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    object->Release();
}

TEST_F(ReferenceTest, EveryFaceCountsOnTheOneCount)
{
    auto* object = new CQzTwoFaces;
    IQzTestFace* first = object;
    IQzOtherFace* second = object;
    CQzReference* base = object;
    EXPECT_EQ(first->AddRef(), 2);
    EXPECT_EQ(second->AddRef(), 3);
    EXPECT_EQ(base->Reference(), 4);
    EXPECT_EQ(second->Release(), 3);
    EXPECT_EQ(first->Unreference(), 2);
    EXPECT_EQ(base->Release(), 1);
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(second->Release(), 0); // the whole object, from its second face
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(ReferenceTest, SelfDeleteFromFirstFaceDestroysWholeObject)
{
    IQzTestFace* first = new CQzTwoFaces;
    EXPECT_EQ(first->SelfDelete(), 0);
    EXPECT_EQ(g_destroyed, 1);
}

TEST(InterfaceText, MatchRules)
{
    const IID iid = QzIIDFromText("{6870DA88-619D-44c3-A987-F8A6980C7ED8}");
    EXPECT_EQ(iid.Data1, 0x6870DA88u);
    EXPECT_EQ(iid.Data2, 0x619Du);
    EXPECT_EQ(iid.Data3, 0x44C3u);
    EXPECT_EQ(iid.Data4[0], 0xA9);
    EXPECT_EQ(iid.Data4[7], 0xD8);

    // The first field stored big-endian in memory is a different interface.
    IID swapped = iid;
    swapped.Data1 = 0x88DA7068u;

    struct Case {
        const char* text;
        const IID* iid;
        HRESULT expected;
    } cases[] = {
        {"{6870DA88-619D-44c3-A987-F8A6980C7ED8}", &iid, S_OK},
        {"{6870da88-619d-44C3-a987-f8a6980c7ed8}", &iid, S_OK},
        {"6870DA88619D44c3A987F8A6980C7ED8", &iid, S_OK},
        {"{6870DA88-619D-44c3-A987-F8A6980C7ED8}", &swapped, E_NOINTERFACE},
        {"{6870DA88-619D-44c3-A987-F8A6980C7ED9}", &iid, E_NOINTERFACE},
        {"{6870DA88-619D-44c3-A987-F8A6980C7ED}", &iid, E_NOINTERFACE},   // ends in a byte
        {"{6870DA88-619D-44c3-A987-F8A6980C7E}", &iid, E_NOINTERFACE},    // 15 bytes
        {"{6870DA88-619D-44c3-A987-F8A6980C7ED80}", &iid, E_NOINTERFACE}, // 17th byte
        {"{6870DA88 619D-44c3-A987-F8A6980C7ED8}", &iid, E_NOINTERFACE},  // foreign character
        {"", &iid, E_NOINTERFACE},
        {nullptr, &iid, E_NOINTERFACE},
        {"{00000000-0000-0000-C000-000000000046}", &IID_IUnknown, S_OK},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QzMatchInterfaceText(c.text, *c.iid), c.expected) << (c.text ? c.text : "(null)");
}

TEST(Reference, HeapAllocatedAndNullSafeHelpers)
{
    EXPECT_EQ(QzAddRef(nullptr), 0);
    IQzReference* none = nullptr;
    QzReleaseAndNull(&none);
    auto* object = new CQzPlain;
    IQzReference* held = object;
    EXPECT_EQ(QzAddRef(held), 2);
    QzReleaseAndNull(&held);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(object->GetReferenceCount(), 1);
    object->Release();
}

} // namespace
