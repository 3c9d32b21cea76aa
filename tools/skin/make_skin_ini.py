#!/usr/bin/env python3
"""Writes the skin part of the built-in defaults (resources/INI/130.ini): where every
element of the phone face sits, its colours, fonts and tool-tips.

The face is laid out here, in code, because its rows repeat; the artwork generator
(tools/skin/make_skin_art.py) reads the rectangles back from 130.ini, so a skin edited
there and the pictures stay in step. Usage: python3 tools/skin/make_skin_ini.py
(rewrites the block between the skin markers of 130.ini in place).
"""
import os
import sys

BEGIN = "; ---- skin: written by tools/skin/make_skin_ini.py"
END = "; ---- end of skin"

WIDTH, HEIGHT = 270, 432
TRANSPARENT = (255, 0, 255)

out = []


def section(name, rect=None, colour=None, **keys):
    out.append(f"[{name}]")
    if rect is not None:
        for key, value in zip(("x", "y", "width", "height"), rect):
            out.append(f"{key}={value}")
    if colour is not None:
        for key, value in zip(("r", "g", "b"), colour):
            out.append(f"{key}={value}")
    for key, value in keys.items():
        text = str(value)
        if any(c in text for c in " \t;=") or text == "":
            text = '"' + text + '"'
        out.append(f"{key}={text}")
    out.append("")


LCD_TEXT = (0x1c, 0x2b, 0x36)

section("background", (0, 0, WIDTH, HEIGHT), TRANSPARENT)
section("background_alternative", (0, 0, WIDTH, HEIGHT))
section("drag_window", (0, 0, WIDTH, 30))

# The display panel and its text fields.
section("message_text", (20, 38, 230, 16), LCD_TEXT, FontFace="Arial", FontSize=12)
section("digits_text", (20, 56, 230, 26), LCD_TEXT, FontFace="Arial", FontSize=22, Bold=1,
        ToolTip="The number to dial")
section("caller_id_text", (20, 84, 230, 16), LCD_TEXT, FontFace="Arial", FontSize=12)
# A ringing line's caller shows where the current line's caller would: only one shows.
section("incoming_caller_id_text", (20, 84, 230, 16), LCD_TEXT, FontFace="Arial", FontSize=12)
section("timer_text", (20, 102, 230, 16), LCD_TEXT, FontFace="Courier New", FontSize=12)
section("balance_text", (20, 118, 230, 14), LCD_TEXT, FontFace="Arial", FontSize=11)
section("last_dialed", colour=(0x6b, 0x7a, 0x85))

# Title bar.
section("logo", (12, 7, 96, 18), ToolTip="About wembrel")
section("question", (196, 7, 18, 18), ToolTip="Help (Ctrl+F1)")
section("minimize", (220, 7, 18, 18), ToolTip="Minimise")
section("close", (244, 7, 18, 18), ToolTip="Close to the tray")

# Row 1: features; row 2: lines; row 3: codecs; row 4: call handling.
row1 = [("mute", "Mute (F11)"), ("microphone_button", "Microphone"), ("address", "Phone book (Ctrl+B)"),
        ("menu", "Menu (Ctrl+M)"), ("keyboard_button", "Keyboard"), ("ignore_button", "Ignore the call (Ctrl+I)")]
for i, (name, tip) in enumerate(row1):
    section(name, (16 + 40 * i, 140, 38, 20), ToolTip=tip)
for i in range(6):
    section(f"line{i + 1}", (16 + 40 * i, 164, 38, 20), ToolTip=f"Line {i + 1} (F{i + 1})")
codecs = [("g711u_button", "G.711 u-law"), ("g711a_button", "G.711 A-law"), ("g723_button", ""),
          ("g729_button", ""), ("speex_button", "Speex"), ("ilbc_button", "iLBC"), ("gsm_button", "GSM")]
for i, (name, tip) in enumerate(codecs):
    keys = {"ToolTip": tip} if tip else {}
    section(name, (16 + 34 * i, 188, 32, 16), **keys)
row4 = [("auto_conference_button", "Conference calls automatically (Ctrl+F)"),
        ("send_to_voice_mail_button", "Send to voice mail (Ctrl+S)"), ("dnd_button", "Do not disturb (Ctrl+D)"),
        ("auto_answer_button", "Answer automatically (Ctrl+A)"), ("transfer", "Transfer (Ctrl+T)"),
        ("secure_button", "Secure call")]
for i, (name, tip) in enumerate(row4):
    section(name, (16 + 40 * i, 208, 38, 18), ToolTip=tip)

# Keypad between the two level columns.
keys = ["1", "2", "3", "4", "5", "6", "7", "8", "9", "star", "0", "hash"]
for i, key in enumerate(keys):
    section(f"button_{key}" if key in ("star", "hash") else f"button{key}",
            (62 + 50 * (i % 3), 234 + 34 * (i // 3), 46, 30))

# Level columns: slider (knob) and meter (lights, threshold triangle) on each side.
TOP, SPAN = 234, 132
for side, slider_x, meter_x, tip in (("microphone", 16, 34, "Microphone volume"),
                                     ("speaker", 244, 226, "Speaker volume")):
    # The knob hangs below the value's pixel, so the area ends a knob's height early.
    section(f"{side}_area", (slider_x, TOP, 10, SPAN - 10), ToolTip=tip)
    section(f"{side}_knob", (slider_x - 3, TOP, 16, 10))
    section(f"{side}_meter_area", (meter_x, TOP + 4, 10, SPAN - 8), MinValue=0, MaxValue=7000,
            ToolTip=f"{side.capitalize()} level")
    section(f"{side}_meter_triangle", (meter_x + 10 if side == "microphone" else meter_x - 6, TOP + 4, 6, 8),
            OffsetX=0, OffsetY=-4)
    for n in range(1, 11):
        section(f"{side}_led_{n}", (meter_x, TOP + SPAN - 2 - 13 * n, 10, 11))

# Bottom row and the link line.
section("clear", (16, 376, 46, 26), ToolTip="Clear (Backspace)")
section("dial", (68, 376, 64, 26), ToolTip="Dial (Enter)")
section("hangup", (138, 376, 64, 26), ToolTip="Hang up (Ctrl+H)")
section("conference", (208, 376, 46, 26), ToolTip="Conference (Ctrl+N)")
section("hyperlink", (16, 408, 238, 14), href="")

# The menu window beside the face and the message window: their frames and small buttons.
# Only the pressed look of the menu window's buttons is drawn over its frame.
section("menu_display", (275, 0, 247, 201), (255, 255, 255))
for i, name in enumerate(("question", "minimize", "close")):
    section(f"menu_display_{name}", (180 + 22 * i, 4, 16, 16), PaintNormalState=0, PaintPressedState=1)
section("message_window", (0, 0, 202, 201), (255, 255, 255))
section("message_window_message_area", (15, 51, 175, 136), (0, 0, 0), FontFace="Arial", FontSize=12, Bold=0,
        Italic=0)
for i, name in enumerate(("question", "minimize", "close")):
    section(f"message_window_{name}", (136 + 20 * i, 14, 16, 16))


def main():
    path = os.path.join(os.path.dirname(__file__), "..", "..", "resources", "INI", "130.ini")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    block = BEGIN + "\n\n" + "\n".join(out) + END + "\n"
    if BEGIN in text:
        head, rest = text.split(BEGIN, 1)
        tail = rest.split(END + "\n", 1)[1] if END + "\n" in rest else ""
        text = head + block + tail
    else:
        text = text.rstrip("\n") + "\n\n" + block
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
