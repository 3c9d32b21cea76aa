#!/usr/bin/env python3
"""Draws the phone's artwork: every bitmap, icon and cursor resource the skin, the menu
and the message window name, in one flat design, as PNG files OUT/TYPE/ID.png.

Element pictures take the size of their rectangle in the skin of the built-in defaults
(resources/INI/130.ini), so the face and its buttons always fit together. The output
depends only on this file, 130.ini, Cairo and the Liberation fonts, so the build runs it
instead of keeping the pictures in the tree.
Usage: python3 tools/skin/make_skin_art.py resources/INI/130.ini OUT
"""
import math
import os
import sys

import cairo

FONT = "Liberation Sans"

TRANSPARENT = (255, 0, 255)
FACE = (0x26, 0x2b, 0x33)
FACE_EDGE = (0x3a, 0x41, 0x4c)
GROOVE = (0x17, 0x1a, 0x1f)
LCD = (0xd6, 0xe4, 0xea)
LCD_ALT = (0xf1, 0xe3, 0xc2)
TITLE_ALT = (0x8a, 0x5c, 0xc4)
KEY = (0x3b, 0x43, 0x50)
KEY_DOWN = (0x2a, 0x30, 0x39)
LABEL = (0xf2, 0xf4, 0xf7)
LABEL_DIM = (0x8d, 0x96, 0xa3)
ACCENT = (0x4a, 0x90, 0xd9)
ACCENT_DOWN = (0x35, 0x6f, 0xad)
GREEN = (0x2f, 0x9e, 0x5f)
GREEN_DOWN = (0x23, 0x7a, 0x49)
RED = (0xd2, 0x45, 0x3c)
RED_DOWN = (0xa6, 0x33, 0x2c)
AMBER = (0xe0, 0xa0, 0x30)
AMBER_DOWN = (0xb3, 0x7d, 0x22)
GREY = (0x55, 0x5c, 0x66)
PAPER = (0xf7, 0xf9, 0xfb)
INK = (0x1c, 0x2b, 0x36)


def rgb(c):
    return c[0] / 255.0, c[1] / 255.0, c[2] / 255.0


def read_ini(path):
    """Section:key (lower case) -> value, as the settings store reads the defaults."""
    values, section = {}, ""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(";"):
                continue
            if line.startswith("[") and "]" in line:
                section = line[1:line.index("]")].lower()
            elif "=" in line:
                key, value = line.split("=", 1)
                values[f"{section}:{key.strip().lower()}"] = value.strip().strip('"')
    return values


class Skin:
    def __init__(self, values):
        self.values = values

    def rect(self, name):
        def get(key):
            try:
                return int(self.values.get(f"{name.lower()}:{key}", "0"))
            except ValueError:
                return 0
        return get("x"), get("y"), get("width"), get("height")


class Picture:
    def __init__(self, w, h, background=None):
        self.w, self.h = w, h
        self.surface = cairo.ImageSurface(cairo.FORMAT_RGB24, w, h)
        self.cr = cairo.Context(self.surface)
        if background is not None:
            self.fill(background)

    def fill(self, colour):
        self.cr.set_source_rgb(*rgb(colour))
        self.cr.paint()

    def rounded(self, x, y, w, h, r, colour, antialias=True):
        cr = self.cr
        cr.save()
        cr.set_antialias(cairo.ANTIALIAS_DEFAULT if antialias else cairo.ANTIALIAS_NONE)
        r = min(r, w / 2, h / 2)
        cr.new_sub_path()
        cr.arc(x + w - r, y + r, r, -math.pi / 2, 0)
        cr.arc(x + w - r, y + h - r, r, 0, math.pi / 2)
        cr.arc(x + r, y + h - r, r, math.pi / 2, math.pi)
        cr.arc(x + r, y + r, r, math.pi, 3 * math.pi / 2)
        cr.close_path()
        cr.set_source_rgb(*rgb(colour))
        cr.fill()
        cr.restore()

    def text(self, label, size, colour, cx=None, cy=None, bold=True):
        cr = self.cr
        cr.select_font_face(FONT, cairo.FONT_SLANT_NORMAL,
                            cairo.FONT_WEIGHT_BOLD if bold else cairo.FONT_WEIGHT_NORMAL)
        cr.set_font_size(size)
        ext = cr.text_extents(label)
        cx = self.w / 2 if cx is None else cx
        cy = self.h / 2 if cy is None else cy
        cr.move_to(round(cx - ext.width / 2 - ext.x_bearing), round(cy - ext.height / 2 - ext.y_bearing))
        cr.set_source_rgb(*rgb(colour))
        cr.show_text(label)

    def polygon(self, points, colour):
        cr = self.cr
        cr.move_to(*points[0])
        for p in points[1:]:
            cr.line_to(*p)
        cr.close_path()
        cr.set_source_rgb(*rgb(colour))
        cr.fill()

    def line(self, points, colour, width):
        cr = self.cr
        cr.move_to(*points[0])
        for p in points[1:]:
            cr.line_to(*p)
        cr.set_line_width(width)
        cr.set_line_cap(cairo.LINE_CAP_ROUND)
        cr.set_line_join(cairo.LINE_JOIN_ROUND)
        cr.set_source_rgb(*rgb(colour))
        cr.stroke()

    def save(self, path):
        self.surface.write_to_png(path)


class Art:
    def __init__(self, skin, out):
        self.skin = skin
        self.out = out
        self.done = set()

    def save(self, kind, rid, picture):
        if (kind, rid) in self.done:
            return  # one picture per id: an id named twice keeps its first look
        self.done.add((kind, rid))
        folder = os.path.join(self.out, kind)
        os.makedirs(folder, exist_ok=True)
        picture.save(os.path.join(folder, f"{rid}.png"))

    # ---- buttons of the face -------------------------------------------------------
    def button(self, rid, section, fill, label, label_colour=LABEL, pressed=False, glyph=None,
               background=FACE, size=None, dot=None):
        _, _, w, h = self.skin.rect(section)
        if w <= 0 or h <= 0:
            return
        p = Picture(w, h, background)
        p.rounded(0.5, 0.5, w - 1, h - 1, 5, fill)
        shift = 1 if pressed else 0
        if glyph is not None:
            p.cr.translate(shift, shift)
            glyph(p, label_colour)
        elif label:
            p.text(label, size or (min(h * 0.45, 11) if len(label) > 2 else min(h * 0.6, 16)), label_colour,
                   w / 2 + shift, h / 2 + shift)
        if dot is not None:
            p.cr.arc(6 + shift, h / 2 + shift, 2.5, 0, 2 * math.pi)
            p.cr.set_source_rgb(*rgb(dot))
            p.cr.fill()
        self.save("BITMAP", rid, p)

    def pair(self, up, down, section, label, fill=KEY, fill_down=KEY_DOWN, label_colour=LABEL, **kw):
        self.button(up, section, fill, label, label_colour, **kw)
        self.button(down, section, fill_down, label, label_colour, pressed=True, **kw)

    def lit(self, up, down, section, label, **kw):
        self.pair(up, down, section, label, ACCENT, ACCENT_DOWN, **kw)

    def face_buttons(self):
        digits = [("0", 166, 120, "+"), ("1", 167, 106, ""), ("2", 168, 107, "ABC"), ("3", 169, 108, "DEF"),
                  ("4", 170, 109, "GHI"), ("5", 171, 110, "JKL"), ("6", 172, 111, "MNO"), ("7", 173, 112, "PQRS"),
                  ("8", 174, 113, "TUV"), ("9", 175, 114, "WXYZ")]
        for digit, up, down, letters in digits:
            self.pair(up, down, f"button{digit}", digit, glyph=keypad_glyph(digit, letters))
        self.pair(165, 128, "button_star", "*", glyph=keypad_glyph("*", ""))
        self.pair(176, 104, "button_hash", "#", glyph=keypad_glyph("#", ""))

        lines = [(179, 121, 276), (178, 122, 277), (177, 123, 278), (195, 196, 279), (197, 198, 280),
                 (199, 200, 281)]
        for i, (up, down, busy) in enumerate(lines):
            section, label = f"line{i + 1}", f"L{i + 1}"
            self.pair(up, down, section, label)
            self.button(busy, section, KEY, label, dot=GREEN)  # set 1: the line holds a call

        self.pair(180, 125, "mute", "MUTE")
        self.pair(182, 105, "transfer", "XFER")
        self.pair(181, 161, "conference", "CONF")
        self.pair(275, 274, "address", "BOOK")
        self.pair(241, 230, "menu", "MENU")
        self.pair(228, 141, "dial", "", GREEN, GREEN_DOWN, glyph=handset_glyph(0))
        self.pair(140, 141, "dial", "", GREY, KEY_DOWN, label_colour=LABEL_DIM, glyph=handset_glyph(0))
        self.pair(144, 139, "dial", "", AMBER, AMBER_DOWN, glyph=handset_glyph(0))
        self.pair(229, 143, "hangup", "", RED, RED_DOWN, glyph=handset_glyph(135))
        self.pair(142, 143, "hangup", "", GREY, KEY_DOWN, label_colour=LABEL_DIM, glyph=handset_glyph(135))
        for up, down, section, mark in ((190, 160, "question", "?"), (189, 124, "minimize", "-"),
                                        (188, 116, "close", "x")):
            self.pair(up, down, section, "", FACE_EDGE, KEY_DOWN, glyph=title_glyph(mark), background=FACE_EDGE)
        self.pair(184, 145, "clear", "", glyph=backspace_glyph)
        self.pair(185, 186, "hyperlink", "About wembrel", FACE, FACE, LABEL_DIM, size=10)
        self.pair(335, 334, "logo", "", FACE_EDGE, FACE_EDGE, glyph=logo_glyph, background=FACE_EDGE)
        self.pair(187, 183, "microphone_button", "", glyph=microphone_glyph)

        self.pair(163, 162, "dnd_button", "DND")
        self.lit(346, 347, "dnd_button", "DND")
        self.button(348, "dnd_button", RED_DOWN, "DND", pressed=True)
        self.pair(209, 260, "secure_button", "", glyph=lock_glyph(False))
        self.pair(298, 299, "secure_button", "", GREEN, GREEN_DOWN, glyph=lock_glyph(True))
        self.pair(203, 261, "secure_button", "", AMBER, AMBER_DOWN, glyph=lock_glyph(True))
        for section, label, ids in (("auto_answer_button", "AUTO", (210, 204, 340, 341, 205, 342)),
                                    ("auto_conference_button", "A-CONF", (206, 207, 343, 344, 208, 345))):
            normal, pressed, lit, lit_pressed, on_pressed, on_lit_pressed = ids
            self.pair(normal, pressed, section, label)
            self.lit(lit, lit_pressed, section, label)
            self.button(on_pressed, section, GREEN_DOWN, label, pressed=True)
            self.button(on_lit_pressed, section, GREEN_DOWN, label, pressed=True)
        self.pair(194, 192, "ignore_button", "IGNORE")
        self.lit(361, 362, "ignore_button", "IGNORE")
        self.pair(193, 191, "send_to_voice_mail_button", "VMAIL")
        self.lit(368, 369, "send_to_voice_mail_button", "VMAIL")
        self.pair(158, 146, "keyboard_button", "KBD")
        self.lit(367, 366, "keyboard_button", "KBD")

        # Codecs: lit while enabled, green (set 1) for the codec in use.
        codecs = [("g711u_button", "PCMU", (150, 151, 353, 354, 149, 352)),
                  ("g711a_button", "PCMA", (147, 148, 350, 351, 159, 349)),
                  ("g723_button", "G723", (153, 154, 356, 357, 152, 355)),
                  ("g729_button", "G729", (378, 379, 381, 382, 377, 380)),
                  ("speex_button", "SPX", (215, 211, 371, 372, 214, 370)),
                  ("ilbc_button", "iLBC", (212, 213, 364, 365, 216, 363)),
                  ("gsm_button", "GSM", (156, 157, 360, 359, 336, 337))]
        for section, label, (normal, pressed, lit, lit_pressed, in_use, in_use_lit) in codecs:
            self.pair(normal, pressed, section, label, label_colour=LABEL_DIM, size=9)
            self.lit(lit, lit_pressed, section, label, size=9)
            self.button(in_use, section, GREY, label, size=9)
            self.button(in_use_lit, section, GREEN, label, size=9)

    # ---- the face ------------------------------------------------------------------
    def face(self):
        _, _, w, h = self.skin.rect("background")
        for rid, lcd, title in ((115, LCD, ACCENT), (338, LCD_ALT, TITLE_ALT)):
            p = Picture(w, h, TRANSPARENT)
            p.rounded(0, 0, w, h, 14, FACE, antialias=False)
            p.rounded(2, 2, w - 4, 28, 12, FACE_EDGE)
            p.cr.rectangle(14, 28, w - 28, 2)
            p.cr.set_source_rgb(*rgb(title))
            p.cr.fill()
            p.rounded(14, 34, w - 28, 102, 8, lcd)
            for side in ("microphone", "speaker"):
                x, y, aw, ah = self.skin.rect(f"{side}_area")
                _, _, _, knob = self.skin.rect(f"{side}_knob")
                p.rounded(x + aw / 2 - 2, y, 4, ah + knob, 2, GROOVE)
                for n in range(1, 11):
                    lx, ly, lw, lh = self.skin.rect(f"{side}_led_{n}")
                    p.rounded(lx, ly, lw, lh, 2, GROOVE)
            self.save("BITMAP", rid, p)
        shape = Picture(w, h, TRANSPARENT)
        shape.rounded(0, 0, w, h, 14, FACE, antialias=False)
        self.save("BITMAP", 201, shape)

    def levels(self):
        ramp = [GREEN] * 6 + [AMBER] * 2 + [RED] * 2
        for side, ids in (("microphone", [251, 252, 253, 254, 255, 256, 257, 258, 259, 250]),
                          ("speaker", list(range(262, 272)))):
            for n, rid in enumerate(ids, 1):
                _, _, w, h = self.skin.rect(f"{side}_led_{n}")
                p = Picture(w, h, FACE)
                p.rounded(0, 0, w, h, 2, ramp[n - 1])
                self.save("BITMAP", rid, p)
        for rid, section in ((272, "microphone_knob"), (273, "speaker_knob")):
            _, _, w, h = self.skin.rect(section)
            p = Picture(w, h, FACE)
            p.rounded(0.5, 0.5, w - 1, h - 1, 3, LABEL)
            p.line([(3, h / 2), (w - 3, h / 2)], LABEL_DIM, 1)
            self.save("BITMAP", rid, p)
        _, _, w, h = self.skin.rect("microphone_meter_triangle")
        p = Picture(w, h, FACE)
        p.polygon([(0, h / 2), (w, 0), (w, h)], AMBER)
        self.save("BITMAP", 137, p)

    # ---- menu window, message window, icons, cursor ----------------------------------
    def frame(self, rid, w, h, caption, body, key=(255, 255, 255), glyphs=()):
        """A window frame; glyphs: (section, mark) drawn at the section's place."""
        p = Picture(w, h, key)
        p.rounded(0, 0, w, h, 12, FACE, antialias=False)
        p.rounded(2, 2, w - 4, 20, 10, caption)
        p.rounded(10, 28, w - 20, h - 38, 6, body)
        for section, mark in glyphs:
            x, y, gw, gh = self.skin.rect(section)
            p.cr.save()
            p.cr.translate(x, y)
            title_glyph(mark)(_Sub(p, gw, gh), LABEL)
            p.cr.restore()
        self.save("BITMAP", rid, p)

    def menu(self):
        marks = (("menu_display_question", "?"), ("menu_display_minimize", "-"), ("menu_display_close", "x"))
        _, _, w, h = self.skin.rect("menu_display")
        self.frame(237, w, h, FACE, FACE)  # the shape: only white is cut
        self.frame(240, w, h, FACE_EDGE, PAPER, glyphs=marks)
        self.frame(339, w, h, TITLE_ALT, LCD_ALT, glyphs=marks)
        for (up, down, mark), (section, _) in zip(((234, 232, "?"), (236, 235, "-"), (239, 238, "x")), marks):
            _, _, bw, bh = self.skin.rect(section)
            for rid, fill in ((up, FACE_EDGE), (down, KEY_DOWN)):
                p = Picture(bw, bh, fill)
                title_glyph(mark)(p, LABEL)
                self.save("BITMAP", rid, p)
        commands = ((312, 313, "OK"), (306, 307, "BACK"), (320, 321, "DEL"), (319, 318, "ADD"),
                    (314, 315, None), (308, 309, None))
        for image, work, label in commands:
            for rid in (image, work):
                p = Picture(36, 16, FACE)
                p.rounded(0.5, 0.5, 35, 15, 4, KEY)
                if label:
                    p.text(label, 9, LABEL)
                else:
                    up = image == 314
                    p.polygon([(18, 4), (24, 12), (12, 12)] if up else [(12, 4), (24, 4), (18, 12)], LABEL)
                self.save("BITMAP", rid, p)
        icons = ((287, 288, check_icon), (300, 301, arrow_icon), (282, 283, folder_icon), (322, 323, plus_icon),
                 (302, 303, dot_icon), (285, 286, star_icon), (304, 305, office_icon), (289, 290, house_icon),
                 (291, 292, mobile_icon))
        for normal, reversed_, draw in icons:
            for rid, back, ink in ((normal, PAPER, INK), (reversed_, ACCENT, PAPER)):
                p = Picture(16, 16, back)
                draw(p, ink)
                self.save("BITMAP", rid, p)
        for rid, h in ((328, 10), (330, 10), (332, 4)):
            p = Picture(8, h, PAPER)
            p.rounded(1, 0, 6, h, 0 if rid == 332 else 3, LABEL_DIM)
            if rid == 328:
                p.polygon([(4, 2), (7, 7), (1, 7)], INK)
            elif rid == 330:
                p.polygon([(1, 3), (7, 3), (4, 8)], INK)
            self.save("BITMAP", rid, p)

    def message_window(self):
        _, _, w, h = self.skin.rect("message_window")
        ax, ay, aw, ah = self.skin.rect("message_window_message_area")
        p = Picture(w, h, (255, 255, 255))
        p.rounded(0, 0, w, h, 12, FACE, antialias=False)
        self.save("BITMAP", 224, p)
        p = Picture(w, h, (255, 255, 255))
        p.rounded(0, 0, w, h, 12, FACE, antialias=False)
        p.rounded(2, 2, w - 4, 40, 10, FACE_EDGE)
        p.text("Messages", 13, LABEL, 60, 22)
        p.rounded(ax - 3, ay - 3, aw + 6, ah + 6, 6, PAPER)
        # The buttons' normal look is part of the background; only a pressed one is painted.
        for mark, name in (("?", "question"), ("-", "minimize"), ("x", "close")):
            x, y, bw, bh = self.skin.rect(f"message_window_{name}")
            p.cr.save()
            p.cr.translate(x, y)
            title_glyph(mark)(_Sub(p, bw, bh), LABEL)
            p.cr.restore()
        self.save("BITMAP", 225, p)
        for up, down, mark, name in ((243, 242, "?", "question"), (245, 244, "-", "minimize"),
                                     (248, 247, "x", "close")):
            _, _, bw, bh = self.skin.rect(f"message_window_{name}")
            for rid, fill in ((up, FACE_EDGE), (down, KEY_DOWN)):
                p = Picture(bw, bh, fill)
                title_glyph(mark)(p, LABEL)
                self.save("BITMAP", rid, p)

    def icons(self):
        for rid, size in ((101, 32), (129, 16)):
            p = Picture(size, size, FACE)
            p.rounded(0, 0, size, size, size / 5, ACCENT)
            p.cr.scale(size / 32, size / 32)
            handset_path(p.cr, 16, 16, 0, 1.2)
            p.cr.set_source_rgb(*rgb(LABEL))
            p.cr.fill()
            self.save("ICON", rid, p)
        # The hand over links: a pointing finger on white; the hot spot is its tip (6, 0).
        p = Picture(32, 32, (255, 255, 255))
        p.rounded(4, 0, 5, 14, 2.5, INK)
        p.rounded(4, 10, 14, 14, 4, INK)
        p.rounded(5, 1, 3, 13, 1.5, LABEL)
        p.rounded(5, 11, 12, 12, 3, LABEL)
        self.save("CURSOR", 226, p)

    def run(self):
        self.face()
        self.face_buttons()
        self.levels()
        self.menu()
        self.message_window()
        self.icons()


class _Sub:
    """A glyph target that draws into part of another picture."""

    def __init__(self, parent, w, h):
        self.cr, self.w, self.h = parent.cr, w, h

    text = Picture.text
    polygon = Picture.polygon
    line = Picture.line
    rounded = Picture.rounded


# ---- glyphs: each draws into a picture of the button's size ----------------------------
def keypad_glyph(digit, letters):
    def draw(p, colour):
        if letters:
            p.text(digit, p.h * 0.5, colour, p.w / 2, p.h * 0.40)
            p.text(letters, 7, LABEL_DIM, p.w / 2, p.h * 0.80)
        else:
            p.text(digit, p.h * 0.55, colour, p.w / 2, p.h / 2)
    return draw


def handset_path(cr, cx, cy, angle, scale):
    cr.save()
    cr.translate(cx, cy)
    cr.rotate(math.radians(angle))
    cr.scale(scale, scale)
    cr.move_to(-9, -2)
    cr.curve_to(-9, -6, 9, -6, 9, -2)
    cr.line_to(9, 1)
    cr.line_to(5, 2)
    cr.line_to(4, -1)
    cr.curve_to(1, -2, -1, -2, -4, -1)
    cr.line_to(-5, 2)
    cr.line_to(-9, 1)
    cr.close_path()
    cr.restore()


def handset_glyph(angle):
    def draw(p, colour):
        handset_path(p.cr, p.w / 2, p.h / 2 + (0 if angle == 0 else -1), angle, 1.0)
        p.cr.set_source_rgb(*rgb(colour))
        p.cr.fill()
    return draw


def title_glyph(mark):
    def draw(p, colour):
        cx, cy = p.w / 2, p.h / 2
        if mark == "?":
            p.text("?", 12, colour, cx, cy)
        elif mark == "-":
            p.line([(cx - 4, cy + 3), (cx + 4, cy + 3)], colour, 2)
        else:
            p.line([(cx - 4, cy - 4), (cx + 4, cy + 4)], colour, 2)
            p.line([(cx + 4, cy - 4), (cx - 4, cy + 4)], colour, 2)
    return draw


def backspace_glyph(p, colour):
    cx, cy = p.w / 2, p.h / 2
    p.polygon([(cx - 11, cy), (cx - 5, cy - 6), (cx + 10, cy - 6), (cx + 10, cy + 6), (cx - 5, cy + 6)], colour)
    p.line([(cx - 1, cy - 3), (cx + 5, cy + 3)], KEY, 1.6)
    p.line([(cx + 5, cy - 3), (cx - 1, cy + 3)], KEY, 1.6)


def logo_glyph(p, colour):
    p.cr.arc(8, p.h / 2, 6, 0, 2 * math.pi)
    p.cr.set_source_rgb(*rgb(ACCENT))
    p.cr.fill()
    p.text("wembrel", 13, colour, 14 + 32, p.h / 2)


def microphone_glyph(p, colour):
    cx, cy = p.w / 2, p.h / 2
    p.rounded(cx - 3, cy - 7, 6, 10, 3, colour)
    p.cr.arc(cx, cy - 1, 5.5, 0, math.pi)
    p.cr.set_line_width(1.4)
    p.cr.set_source_rgb(*rgb(colour))
    p.cr.stroke()
    p.line([(cx, cy + 5), (cx, cy + 7)], colour, 1.4)


def lock_glyph(closed):
    def draw(p, colour):
        cx, cy = p.w / 2, p.h / 2
        p.rounded(cx - 5, cy - 2, 10, 8, 1.5, colour)
        p.cr.arc(cx if closed else cx + 4, cy - 3, 3.5, math.pi, 2 * math.pi)
        p.cr.set_line_width(1.6)
        p.cr.set_source_rgb(*rgb(colour))
        p.cr.stroke()
    return draw


def check_icon(p, ink):
    p.line([(3, 8), (7, 12), (13, 4)], ink, 2)


def arrow_icon(p, ink):
    p.polygon([(5, 3), (11, 8), (5, 13)], ink)


def folder_icon(p, ink):
    p.rounded(2, 4, 6, 4, 1, ink)
    p.rounded(2, 6, 12, 8, 1.5, ink)


def plus_icon(p, ink):
    p.line([(8, 3), (8, 13)], ink, 2)
    p.line([(3, 8), (13, 8)], ink, 2)


def dot_icon(p, ink):
    p.cr.arc(8, 8, 4, 0, 2 * math.pi)
    p.cr.set_source_rgb(*rgb(ink))
    p.cr.fill()


def star_icon(p, ink):
    points = []
    for i in range(10):
        r = 6.5 if i % 2 == 0 else 2.8
        a = -math.pi / 2 + i * math.pi / 5
        points.append((8 + r * math.cos(a), 8.5 + r * math.sin(a)))
    p.polygon(points, ink)


def house_icon(p, ink):
    p.polygon([(8, 2), (14, 8), (12, 8), (12, 14), (4, 14), (4, 8), (2, 8)], ink)


def office_icon(p, ink):
    p.rounded(3, 2, 10, 12, 1, ink)
    for y in (4, 7, 10):
        for x in (5, 9):
            p.cr.rectangle(x, y, 2, 2)
    p.cr.set_source_rgb(*rgb(PAPER if ink != PAPER else ACCENT))
    p.cr.fill()


def mobile_icon(p, ink):
    p.rounded(4, 1, 8, 14, 2, ink)
    p.cr.rectangle(5.5, 3, 5, 8)
    p.cr.set_source_rgb(*rgb(PAPER if ink != PAPER else ACCENT))
    p.cr.fill()


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    Art(Skin(read_ini(argv[1])), argv[2]).run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
