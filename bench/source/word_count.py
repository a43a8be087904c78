# Word count, the same program as word_count.tuvo: search from the front of the rest of the
# text, count in a dict, cut the rest past the match; prints the words and the distinct words.
import re
import sys

text = open(sys.argv[1]).read()
r = re.compile("[a-z]+")
counts = {}
rest = text
words = 0
found = r.search(rest)
while found:
    w = found.group(0)
    if w in counts:
        counts[w] = counts[w] + 1
    else:
        counts[w] = 1
    words = words + 1
    rest = rest[found.end():len(rest)]
    found = r.search(rest)
print(words)
print(len(counts))
