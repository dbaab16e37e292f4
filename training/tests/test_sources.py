#!/usr/bin/env python3
"""Speech that a noise package ships is never taught as noise, while its
sound effects are. Rows whose file this machine lacks are skipped; the
demo's packages (tuxpaint, supertuxkart) are always there."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from nrvtrain import data  # noqa: E402

SPEECH = [
    "/usr/share/tuxpaint/stamps/symbols/math/9_es.ogg",
    "/usr/share/tuxpaint/stamps/symbols/alphabets/english/filled/uppercase/H_filled_en_GB.ogg",
    "/usr/share/games/supertuxkart/data/tracks/introcutscene2/nolok_speech.ogg",
    "/usr/share/freedroidrpg/data/sound/effects/tux_ingame_comments/CantRepairThat.ogg",
]
EFFECTS = [
    "/usr/share/tuxpaint/stamps/animals/birds/duck.ogg",
    "/usr/share/tuxpaint/stamps/military/final-roll-call.ogg",
    "/usr/share/games/supertuxkart/data/tracks/introcutscene2/spaceship.ogg",
    "/usr/share/freedroidrpg/data/sound/effects/open_chest_sound.ogg",
]


def main():
    noise = {s.path for s in data.noise_sources()}
    checked = {"speech": 0, "effects": 0}
    failures = []
    for kind, paths, wanted in (("speech", SPEECH, False), ("effects", EFFECTS, True)):
        for path in filter(os.path.exists, paths):
            checked[kind] += 1
            if (path in noise) != wanted:
                failures.append(f"{path}: {'missing from' if wanted else 'taught as'} noise")
    if not all(checked.values()):
        failures.append(f"too few of the listed files are installed to judge: {checked}")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
