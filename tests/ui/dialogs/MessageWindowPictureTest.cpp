// The message window as a person sees it, painted off-screen and compared with its pictures
// in tests/data/ui: a message in each draw style a server may ask for, moved by its text-area
// adjustment, a text that looks like markup (shown as it is), and the close button pressed.
#include <gtest/gtest.h>

#include "tests/support/QzPictureCompare.h"
#include "tests/ui/FaceSupport.h"

namespace
{

using namespace facetest;

class MessageWindowPicture : public FaceFixture
{
  protected:
    CZelMessageWindow& Window()
    {
        if (m_face == nullptr)
            Start(true);
        return m_face->GetMessageWindow();
    }
    // The file's one message at the head of the queue.
    void Show(const std::string& file)
    {
        CZelMessageWindow& window = Window();
        while (window.Queue().Head() != nullptr)
            window.Queue().Close(window);
        window.AddMessages((file + "MessageIgnorePreviouslyShown1=1\n").c_str(), false);
        ASSERT_NE(window.Queue().Head(), nullptr) << file;
    }
    ::testing::AssertionResult Shows(const std::string& name)
    {
        const CZelRectangle& rect = Window().GetRect();
        QzHDC dc = QzCreateMemoryDC(rect.width, rect.height);
        Window().Paint(dc);
        ::testing::AssertionResult result = QzPictureMatches(dc, name);
        QzDeleteDC(dc);
        return result;
    }
};

TEST_F(MessageWindowPicture, EachDrawStyle)
{
    const std::string text =
        "MessageText1=\"Free calls this weekend!\\nClick here to read more about the offer.\"\n";
    struct Case {
        const char* style;
        const char* picture;
    } cases[] = {
        {"", "message_window_centred"}, // 21: centred both ways, words wrapped
        {"MessageDrawStlye1=16\n", "message_window_top_left"},
        {"MessageDrawStlye1=26\n", "message_window_bottom_right"}, // right, bottom, wrapped
        {"MessageDrawStlye1=0\n", "message_window_one_line"},      // one line, cut at the area
    };
    for (const Case& c : cases) {
        Show("MessageID1=offer\n" + text + c.style);
        EXPECT_TRUE(Shows(c.picture)) << c.style;
    }
}

TEST_F(MessageWindowPicture, AdjustedAreaAndMarkupShownAsText)
{
    Show("MessageID1=a\nMessageText1=\"<b>Not bold</b> &amp; <span size='40000'>not big</span>\"\n"
         "MessageDrawStlye1=16\nMessageOverrideX1=20\nMessageOverrideY1=40\nMessageOverrideWidth1=-40\n"
         "MessageOverrideHeight1=-60\n");
    EXPECT_TRUE(Shows("message_window_adjusted_markup"));
}

TEST_F(MessageWindowPicture, EmptyAndCloseButtonPressed)
{
    Window();
    EXPECT_TRUE(Shows("message_window_empty"));
    Show("MessageID1=a\nMessageText1=Hello\n");
    // Pressed (not released): the pressed picture shows and the message is closed.
    const CZelRectangle close = Window().Button(CZelMessageWindow::Close)->GetRectangle();
    bool handled = true;
    Window().OnWindowMessage({nullptr, QZ_WM_LBUTTONDOWN, 0, QzMakePointParam(close.x + 2, close.y + 2)},
                             handled);
    EXPECT_EQ(Window().Queue().Head(), nullptr);
    EXPECT_TRUE(Shows("message_window_close_pressed"));
}

} // namespace
