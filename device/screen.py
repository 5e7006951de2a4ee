"""The PW84-R's serial colour screen, simulated: frames in, a picture out.

hallorn writes frames (EE, type, address, payload, FF FC FF FF) to the
serial port; the screen holds four ready-made pages (start, clock, text,
device information) with numbered controls. `Screen` decodes the frames,
keeps the controls' contents and draws the page on show into a PNG,
redrawn shortly after each change, plus the same model as JSON beside it
(screen.json) for tests and scripts. While the device's URL player plays
(an announcement), a strip over the page says so ("banner" in the model).
"""
import json
import os
import threading
import time

END = b"\xff\xfc\xff\xff"
PAGES = {0: "start", 1: "clock", 2: "text", 3: "info"}
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep",
          "Oct", "Nov", "Dec")
WEEKDAYS = ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")
FONT = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"
SIZE = (480, 272)


def rgb565(b: bytes) -> str:
    v = int.from_bytes(b[:2], "big")
    r, g, bl = v >> 11 & 31, v >> 5 & 63, v & 31
    return "#%02X%02X%02X" % (r * 255 // 31, g * 255 // 63, bl * 255 // 31)


def split_frames(buf: bytearray) -> list[bytes]:
    """Takes the complete frames (without EE and the end mark) off buf;
    bytes before a frame's EE are dropped."""
    frames = []
    while True:
        start = buf.find(b"\xee")
        if start < 0:
            buf.clear()
            return frames
        end = buf.find(END, start + 1)
        if end < 0:
            del buf[:start]
            return frames
        frames.append(bytes(buf[start + 1:end]))
        del buf[:end + len(END)]


class Screen:
    def __init__(self, picture: str):
        self.picture = picture
        self.model_path = os.path.splitext(picture)[0] + ".json"
        self.page = 0
        self.controls: dict[str, dict] = {}
        self.frames = 0
        # Drawn over every page while the player plays (an announcement).
        self.banner = None
        self.lock = threading.Lock()
        self.dirty = threading.Event()
        self.draw()

    # -- frames

    def apply(self, frame: bytes):
        """One frame's effect on the screen's model."""
        with self.lock:
            self.frames += 1
            kind, rest = frame[:2], frame[2:]
            if kind == b"\xb1\x00" and len(rest) >= 2:
                self.page = int.from_bytes(rest[:2], "big")
                return
            if len(rest) < 4:
                return
            page = int.from_bytes(rest[:2], "big")
            key = f"{page}.{int.from_bytes(rest[2:4], 'big')}"
            payload = rest[4:]
            c = self.controls.setdefault(key, {})
            if kind == b"\xb1\x10":
                c["text"] = self.text_of(page, payload)
            elif kind == b"\xb1\x23" and payload:
                c["icon"] = payload[0]
            elif kind == b"\xb1\x16":
                c["scroll"] = payload[:2] != b"\x00\x00"
            elif kind == b"\xb1\x18":
                c["bg"] = rgb565(payload)
            elif kind == b"\xb1\x19":
                c["fg"] = rgb565(payload)

    @staticmethod
    def text_of(page: int, payload: bytes) -> str:
        # The clock's digits come as ASCII bytes, every other text as two
        # bytes a character, high byte first.
        if page == 1:
            return payload.decode("ascii", "replace")
        if len(payload) % 2:
            payload += b"\x00"
        return "".join(chr(int.from_bytes(payload[i:i + 2], "big"))
                       for i in range(0, len(payload), 2))

    def set_banner(self, text):
        """A strip over the page (None: none), as the device's player shows
        what it plays."""
        with self.lock:
            if self.banner == text:
                return
            self.banner = text
        self.dirty.set()

    def read_port(self, fd: int, stop: threading.Event):
        buf = bytearray()
        drawer = threading.Thread(target=self.redraw_loop, args=(stop,),
                                  daemon=True)
        drawer.start()
        while not stop.is_set():
            try:
                data = os.read(fd, 4096)
            except OSError:
                time.sleep(0.2)  # no writer on the line right now
                continue
            buf += data
            for frame in split_frames(buf):
                self.apply(frame)
                self.dirty.set()

    def redraw_loop(self, stop: threading.Event):
        while not stop.is_set():
            if self.dirty.wait(1):
                time.sleep(0.1)  # a burst of frames, one picture
                self.dirty.clear()
                self.draw()

    # -- picture

    def snapshot(self) -> dict:
        with self.lock:
            return {"page": PAGES.get(self.page, str(self.page)),
                    "controls": json.loads(json.dumps(self.controls)),
                    "frames": self.frames, "banner": self.banner}

    def draw(self):
        snap = self.snapshot()
        try:
            from PIL import Image, ImageDraw, ImageFont
        except ImportError:
            Image = None
        if Image is not None:
            img = Image.new("RGB", SIZE, "#000000")
            d = ImageDraw.Draw(img)

            def font(size):
                try:
                    return ImageFont.truetype(FONT, size)
                except OSError:
                    return ImageFont.load_default()

            self.paint(d, snap, font)
            tmp = self.picture + ".tmp"
            img.save(tmp, "PNG")
            os.replace(tmp, self.picture)
        tmp = self.model_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(snap, f, indent=1, ensure_ascii=False)
        os.replace(tmp, self.model_path)

    @staticmethod
    def paint(d, snap, font):
        c = snap["controls"]
        page = snap["page"]

        def text(key):
            return c.get(key, {}).get("text", "")

        w, h = SIZE
        if page == "clock":
            halfday = c.get("1.7", {}).get("icon")
            clock = f"{text('1.1') or '--'}:{text('1.2') or '--'}:" \
                    f"{text('1.3') or '--'}"
            if halfday in (0, 1):
                clock += " AM" if halfday == 0 else " PM"
            d.text((w // 2, h // 2 - 20), clock, fill="#FFFFFF",
                   font=font(64), anchor="mm")
            week = c.get("1.6", {}).get("icon")
            month = c.get("1.5", {}).get("icon")
            date = " ".join(filter(None, (
                WEEKDAYS[week] if week is not None and week < 7 else "",
                text("1.9"),
                MONTHS[month] if month is not None and month < 12 else "")))
            d.text((w // 2, h // 2 + 50), date, fill="#9ECBFF",
                   font=font(28), anchor="mm")
        elif page == "text":
            bg = c.get("2.1", {}).get("bg", "#0069B5")
            d.rectangle((0, 0, w, h), fill=bg)
            body = c.get("2.2", {})
            fg = body.get("fg", "#FFFFFF")
            words = body.get("text", "")
            size = 48 if len(words) <= 12 else 32 if len(words) <= 24 else 22
            lines, line = [], ""
            for ch in words:  # wrap by width, characters of any script
                if d.textlength(line + ch, font=font(size)) > w - 40:
                    lines.append(line)
                    line = ""
                line += ch
            lines.append(line)
            d.multiline_text((w // 2, h // 2), "\n".join(lines), fill=fg,
                             font=font(size), anchor="mm", align="center")
            if body.get("scroll"):
                d.text((w - 10, h - 10), "scrolling", fill=fg, font=font(14),
                       anchor="rd")
        elif page == "info":
            for i, key in enumerate(("3.1", "3.2", "3.3", "3.4")):
                d.text((30, 50 + i * 48), text(key), fill="#FFFFFF",
                       font=font(26))
        else:
            d.text((w // 2, h // 2), "PW84-R", fill="#FFFFFF", font=font(56),
                   anchor="mm")
        if snap.get("banner"):
            d.rectangle((0, 0, w, 40), fill="#C62828")
            d.text((w // 2, 20), snap["banner"], fill="#FFFFFF",
                   font=font(24), anchor="mm")
        d.text((6, h - 6), f"page: {page}  frames: {snap['frames']}",
               fill="#808080", font=font(12), anchor="ld")
