"""What the terminal sends: echoes at once, floods in batches, whole characters only."""

import statistics
import time

import pytest
import websocket

from test_terminal import open_term, ping_ms, svc  # noqa: F401  (fixtures)

TICK_S = 0.060
LETTERS = b"abcdefghijklmnopqrstuvwxyz"
REPLACEMENT = "\ufffd"


@pytest.fixture
def quiet(svc):  # noqa: F811
    """A terminal whose shell does not echo its input, with its frames cleared."""
    t = open_term(svc)
    # The marker is split in the command, so that the echo of the line itself, which can
    # come before the login banner, does not match.
    t.cmd("export PS1='$ '; stty -echo 2>/dev/null; echo RE''ADY\r")
    t.wait_for(r"READY\r\n")
    t.pump(0.2)
    t.frames.clear()
    yield t
    t.close()


@pytest.fixture
def keys(svc):  # noqa: F811
    """A terminal where every key goes to cat through the pty's own echo: each key comes
    back as itself, with no line editor in between."""
    t = open_term(svc)
    t.cmd("export PS1='$ '; stty -icanon min 1 time 0; echo RE''ADY; cat >/dev/null\r")
    t.wait_for(r"READY\r\n")
    t.pump(0.3)
    t.frames.clear()
    yield t
    t.cmd("\x04")
    t.close()


def echo_times(t, bursts, size, gap):
    """Types `bursts` bursts of `size` letters, `gap` s apart within a burst, waiting for
    every echo before the next burst; returns each key's echo time in ms."""
    times = []
    for _ in range(bursts):
        sent, seen = [], []

        def read(until):
            while len(seen) < len(sent) and time.perf_counter() < until:
                t.ws.settimeout(max(0.001, until - time.perf_counter()))
                try:
                    _, data = t.ws.recv_data()
                except websocket.WebSocketTimeoutException:
                    return
                now = time.perf_counter()
                seen.extend(now for b in data if b in LETTERS)

        for i in range(size):
            sent.append(time.perf_counter())
            t.cmd(chr(LETTERS[(len(times) + i) % 26]))
            read(sent[-1] + gap)
        read(time.perf_counter() + 5)
        assert len(seen) == size, (len(seen), size)
        times += [(b - a) * 1000 for a, b in zip(sent, seen)]
    return times


@pytest.mark.parametrize("size,gap", [
    (1, 0),       # one key at a time, each sent as soon as the last echo came
    (3, 0.005),   # fast typing: keys a few ms apart, all inside one tick
    (3, 0),       # keys sent together, before the first echo is back
])
def test_echo_arrives_well_before_the_tick(keys, size, gap):
    times = echo_times(keys, 20 // size + 1, size, gap)
    assert statistics.median(times) < 30, sorted(times)


def test_flood_arrives_in_large_frames(quiet):
    quiet.cmd("timeout 2 yes; echo EN''D\r")
    sizes, times = [], []
    tail = b""
    quiet.ws.settimeout(30)
    while b"END" not in tail:
        _, data = quiet.ws.recv_data()
        if b"y\r\n" in data:
            sizes.append(len(data))
            times.append(time.monotonic())
        tail = (tail + data)[-16:]
    assert len(sizes) >= 5, sizes
    # About one frame per tick, each carrying everything since the last.
    assert statistics.median(sizes) >= 16 * 1024, sizes
    per_second = (len(sizes) - 1) / (times[-1] - times[0])
    assert per_second <= 1.5 / TICK_S, (per_second, sizes)


def assert_frames_valid(t):
    for _, d in t.frames:
        d.decode("utf-8")  # every frame is valid on its own


@pytest.mark.parametrize("script,want", [
    # "中" is E4 B8 AD, "😀" F0 9F 98 80: each held across a pause far longer than a tick.
    ("printf 'A\\344'; sleep 0.5; printf '\\270\\255Z\\n'", "A中Z"),
    ("printf 'A\\344\\270'; sleep 0.5; printf '\\255Z\\n'", "A中Z"),
    ("printf 'A\\360\\237'; sleep 0.3; printf '\\230'; sleep 0.3; printf '\\200Z\\n'", "A😀Z"),
    # The next bytes do not continue the held sequence: only then it is U+FFFD.
    ("printf 'A\\344\\270'; sleep 0.5; printf 'Z\\n'", "A\ufffdZ"),
])
def test_character_split_by_a_pause_stays_whole(quiet, script, want):
    quiet.cmd(script + "; echo END\r")
    quiet.wait_for(r"END")
    assert_frames_valid(quiet)
    assert want in quiet.text(), quiet.frames
    assert quiet.text().count(REPLACEMENT) == want.count(REPLACEMENT)


def test_blocks_cut_inside_characters_arrive_intact(quiet):
    # 3,000 three-byte characters written 1,000 bytes at a time, 70 ms apart: every
    # block but the last ends inside a character.
    quiet.cmd("f=$(mktemp); for i in $(seq 3000); do printf '\\344\\270\\255'; done >$f; "
              "for i in $(seq 0 8); do dd if=$f bs=1000 skip=$i count=1 status=none; "
              "sleep 0.07; done; rm -f $f; echo; echo END\r")
    quiet.wait_for(r"END", timeout=30)
    assert_frames_valid(quiet)
    assert quiet.text().count("中") == 3000
    assert REPLACEMENT not in quiet.text()


def test_lone_lead_byte_at_the_shells_end_is_one_replacement(quiet):
    # The shell becomes printf, so nothing at all follows the lead byte.
    quiet.cmd("exec /usr/bin/printf 'A\\344'\r")
    quiet.wait_for("A\ufffd")
    quiet.pump(0.3)
    assert_frames_valid(quiet)
    assert quiet.text().endswith("A" + REPLACEMENT), quiet.frames
    assert quiet.text().count(REPLACEMENT) == 1
