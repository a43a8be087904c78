# Writes N bytes of text over 1,400 distinct lowercase words (spaces, some full stops and
# line feeds between them), the same text for the same N.
# Usage: word_text.py N path
import random
import sys

n = int(sys.argv[1])
rng = random.Random(7)
letters = "abcdefghijklmnopqrstuvwxyz"
words = set()
while len(words) < 1400:
    words.add("".join(rng.choice(letters) for _ in range(rng.randint(2, 9))))
words = sorted(words)
parts, size = [], 0
while size < n:
    w = rng.choice(words)
    sep = "\n" if rng.random() < 0.08 else (". " if rng.random() < 0.05 else " ")
    parts.append(w + sep)
    size += len(w) + len(sep)
with open(sys.argv[2], "w") as f:
    f.write("".join(parts)[:n])
