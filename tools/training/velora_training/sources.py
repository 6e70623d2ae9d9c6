"""Where training speech and noise come from, and which of it is held out.

Every source here allows training (Debian packages and the project's shared noise folders). The
folders and packages kept for evaluation are refused by `check_allowed`, so that no listing
mistake can pull them into a corpus.
"""

import glob
import hashlib
import os

SHARED_DATA = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "shared", "data"))
CACHE = os.environ.get("VELORA_CACHE", os.path.join(os.path.expanduser("~"), ".cache", "velora"))
SAMPLE_RATE = 48000

# Never read: kept for evaluation.
HELD_OUT = ("berlin_noise", "/eval/", "asterisk/sounds/it", "core-sounds-it", "it_IT")

# Debian packages of speech, installed by the prepare step.
SPEECH_PACKAGES = [
    "klettres-data", "ktuberling-data", "fillets-ng-data-cs", "fillets-ng-data-nl", "gcin-voice",
    "asterisk-core-sounds-en-g722", "asterisk-core-sounds-es-g722", "asterisk-core-sounds-fr-g722",
    "asterisk-core-sounds-ru-g722", "espeak-ng", "flite", "festival", "festvox-us-slt-hts",
]

# Speakers (or languages, where one speaker reads a language) kept for the dev split; sources
# with one speaker split by file instead.
DEV_SPEAKERS = {"klettres": {"nb", "tn", "he"}, "ktuberling": {"sl", "el"}}
DEV_FILE_SHARE = 20  # one file in 20 of single-speaker sources goes to dev


def check_allowed(path):
    for marker in HELD_OUT:
        if marker in path:
            raise RuntimeError(f"{path} is held out for evaluation")
    return path


def stable_hash(text):
    return int.from_bytes(hashlib.sha1(text.encode()).digest()[:8], "little")


def _files(pattern):
    return sorted(glob.glob(pattern, recursive=True))


def speech_files():
    """(source, speaker key, split, path, decode args) of every recorded speech file."""
    out = []

    def add(source, key, path, by_file, fmt=None):
        if by_file:
            split = "dev" if stable_hash(path) % DEV_FILE_SHARE == 0 else "train"
        else:
            split = "dev" if key in DEV_SPEAKERS.get(source, ()) else "train"
        out.append((source, key, split, check_allowed(path), fmt))

    for p in _files("/usr/share/klettres/*/**/*.ogg"):
        add("klettres", p.split("/")[4], p, False)
    for p in _files("/usr/share/ktuberling/sounds/*/*.ogg"):
        add("ktuberling", p.split("/")[5], p, False)
    for lang in ("cs", "nl"):
        for p in _files(f"/usr/share/games/fillets-ng/sound/*/{lang}/*.ogg"):
            add("fillets", lang, p, True)
    for p in _files("/usr/share/gcin-voice/ogg/*/*.ogg"):
        add("gcin", "gcin", p, True)
    for d in ("en_US_f_Allison", "es_MX_f_Allison", "fr_CA_f_June", "ru_RU_f_IvrvoiceRU"):
        for p in _files(f"/usr/share/asterisk/sounds/{d}/**/*.g722"):
            add("asterisk", d, p, True, "g722")
    return out


NOISE_FOLDERS = ("0ad_ambient", "redeclipse_ambience", "ufoai_ambience")


# Debian packages of game sound effects, ambience and music (licences in each package's copyright
# file), read as further noise. Speech-like clips (voices, announcements, screams) and the music
# that sits among the effects are left out.
NOISE_PACKAGES = ["megaglest-data", "supertuxkart-data", "torcs-data", "widelands-data", "lincity-ng-data",
                  "wesnoth-1.16-data", "hedgewars-data", "asterisk-moh-opsound-wav"]
EFFECTS = [
    "/usr/share/games/megaglest/tilesets/*/sounds/*",
    "/usr/share/games/megaglest/techs/megapack/commondata/sounds/**/*",
    "/usr/share/games/supertuxkart/data/sfx/*",
    "/usr/share/games/supertuxkart/data/tracks/*/*",
    "/usr/share/games/supertuxkart/data/library/*/*",
    "/usr/share/games/torcs/data/sound/*",
    "/usr/share/games/widelands/data/sound/**/*",
    "/usr/share/games/lincity-ng/sounds/*",
    "/usr/share/games/wesnoth/1.16/data/core/sounds/ambient/*",
    "/usr/share/games/hedgewars/Data/Sounds/*",
]
MUSIC = [
    "/usr/share/games/megaglest/techs/megapack/factions/*/music/*",
    "/usr/share/games/supertuxkart/data/music/*",
    "/usr/share/games/torcs/data/music/*",
    "/usr/share/games/widelands/data/music/*",
    "/usr/share/games/lincity-ng/music/*/*",
    "/usr/share/games/hedgewars/Data/Music/*",
    "/usr/share/asterisk/moh/*",
]
LEFT_OUT = ("speech", "scream", "ugh.", "wee.", "_pa.", "good_morning", "lobby", "voices", "Battle_Theme",
            "TuxKart_5a", "beneath_the_rabbit")


def package_noise_files(kind):
    """(package folder, split, path) of every effects or music file, one copy of each content."""
    out, seen = [], set()
    for pattern in EFFECTS if kind == "effects" else MUSIC:
        for p in _files(pattern):
            if not p.lower().endswith((".ogg", ".wav", ".flac")) or any(m in p for m in LEFT_OUT):
                continue
            with open(p, "rb") as f:
                digest = hashlib.sha1(f.read()).hexdigest()
            if digest in seen:
                continue
            seen.add(digest)
            split = "dev" if stable_hash(digest) % 10 == 0 else "train"
            # The game's (or program's) folder: /usr/share/games/<game>/... or /usr/share/<name>/...
            folder = p.removeprefix("/usr/share/").removeprefix("games/").split("/")[0]
            out.append((folder, split, check_allowed(p)))
    return out


def noise_files():
    """(folder, split, path) of every recorded noise file allowed for training or dev."""
    out = []
    for folder in NOISE_FOLDERS:
        for p in _files(os.path.join(SHARED_DATA, "noise", folder, "**", "*.ogg")):
            split = "dev" if stable_hash(os.path.relpath(p, SHARED_DATA)) % 10 == 0 else "train"
            out.append((folder, split, check_allowed(p)))
    return out
