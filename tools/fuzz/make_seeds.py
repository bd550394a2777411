#!/usr/bin/python3
"""Writes the seed corpus of the fuzz targets to tools/fuzz/corpus/<target>/.

Run with Debian's interpreter: /usr/bin/python3 tools/fuzz/make_seeds.py
The seeds are committed; the layouts are those the targets read (see the top
of each fuzz_*.cpp and fuzz_input.h): little-endian integers and floats.
corpus/model_file/found_dangling_input.mbin is written here too: the shape of
the first input the model-file target found to crash OpenCV's importer (a node
reading a tensor nothing produces). found_short_tensor_data.mbin is an input
the target found as it is (an initialiser whose data is shorter than its
dimensions), and so are found_omitted_input.mbin (a multiplication whose
first operand is omitted: an empty name) and found_huge_shape.mbin (one
integer of the ramp model changed so that OpenCV asks for 256 GB; the
allocation fails and the loader refuses the file); this script writes none
of them.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")


def effect_mode(processing=1, echo=1, spatial=1, ns=2, agc=1, target=-20, max_gain=20,
                capture=0, output=0, eq=0):
    b = bytearray(160)
    b[0] = processing
    struct.pack_into("<i", b, 8, capture)
    struct.pack_into("<i", b, 16, output)
    b[20] = echo
    b[24] = spatial
    struct.pack_into("<iiii", b, 40, ns, 0, agc, target)
    struct.pack_into("<i", b, 56, max_gain)
    b[60] = eq
    struct.pack_into("<ifff", b, 64, 3, 1000.0, 6.0, 1.0)   # band 0: +6 dB peak at 1 kHz
    return bytes(b)


def core_config(rate=48000, **mode):
    return bytes(16) + struct.pack("<i", rate) + bytes(12) + effect_mode(**mode)


def tone(amp, step):
    return bytes([1]) + struct.pack("<f", amp) + bytes([step])


SPECIAL = bytes([2, 3])
SILENCE = bytes([3])


def up_process(frames, nulls, capture, reference):
    return bytes([0]) + struct.pack("<HB", frames, nulls) + capture + reference


def up_event(code, value):
    return bytes([1]) + struct.pack("<ii", code, value)


def down_process(channels, frames, bits, hole, audio):
    return bytes([0]) + struct.pack("<BHBB", channels, frames, bits, hole) + b"".join(audio)


def stored(image):
    h = len(image) // 2
    return bytes(255 - b for b in image[h:] + image[:h])


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


write("uplink", "all_on_tone", bytes([0]) + core_config() + up_process(768, 0, tone(0.1, 20), SILENCE))
write("uplink", "bypass_specials_then_huge_gain",
      bytes([0]) + core_config(processing=0) + up_process(800, 0, SPECIAL, SPECIAL) + up_event(7, 771)
      + up_process(768, 0, tone(0.5, 3), SILENCE))
write("uplink", "own_instance_raw_samples",
      bytes([7]) + core_config(eq=1) + up_process(300, 0, bytes([0]) + struct.pack("<600f", *([0.25, -0.5] * 300)),
                                                  SILENCE) + bytes([1]) + struct.pack("<ii", 13, 0) + bytes([1]))
write("uplink", "null_reference_and_mode_change",
      bytes([0]) + core_config() + bytes([2, 1]) + effect_mode(agc=1, max_gain=-30)
      + up_process(1536, 2, tone(1.0, 40), SILENCE))

write("downlink", "48k_two_channels", bytes([2]) + down_process(2, 480, 0, 0, [tone(0.1, 10), tone(0.2, 30)]))
write("downlink", "16k_in_place_specials",
      bytes([0]) + down_process(1, 960, 1, 0, [SPECIAL]) + bytes([1, 1]) + bytes(8))
write("downlink", "refused_rate", bytes([3]) + struct.pack("<i", 44100) + bytes(8)
      + down_process(1, 100, 0, 0, [SILENCE]))
write("downlink", "32k_pass_through_and_hole",
      bytes([1]) + down_process(3, 320, 0, 0, [tone(0.3, 5)] * 3) + down_process(2, 320, 8, 0x81, [SILENCE] * 2))

for name in ["nr_ramp.onnx", "agc_p1_pass.onnx", "agc_p2_gain.onnx"]:
    with open(os.path.join(ROOT, "tests", "data", name), "rb") as f:
        write("model_file", name + ".mbin", stored(f.read()))
with open(os.path.join(ROOT, "data", "aiagc_p2.onnx"), "rb") as f:
    write("model_file", "aiagc_p2.onnx.mbin", stored(f.read()))
with open(os.path.join(ROOT, "tests", "data", "nr_ramp.onnx"), "rb") as f:
    ramp = f.read()
# The first Reshape writes "ijput_row" instead, so the Mul that reads "input_row" reads nothing.
assert ramp.count(b"input_row") == 2
write("model_file", "found_dangling_input.mbin", stored(ramp.replace(b"input_row", b"ijput_row", 1)))
