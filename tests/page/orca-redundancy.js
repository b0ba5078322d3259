// How Orca 48 decides that a description repeats an object's name, and so leaves it out
// (`_strings_are_redundant` in Orca 48.1's orca/generator.py): one contains the other and that one has more
// than three words, or Python's difflib similarity of the two, lower-cased and rounded to two
// places, is 0.7 or more.
export const REDUNDANT_FROM = 0.7;

// difflib.SequenceMatcher(None, a, b).ratio(): twice the characters of the matching blocks over
// both lengths, each block the longest common run (the earliest in `a`, then in `b`) with the same
// search on either side of it. difflib leaves out characters that are frequent in a `b` of 200 or
// more; the strings here are shorter, which is checked.
export function similarity(first, second) {
  const a = Array.from(first.toLowerCase());
  const b = Array.from(second.toLowerCase());
  if (b.length >= 200) throw new Error(`difflib would treat some of "${second}" as junk`);
  let matched = 0;
  const ranges = [[0, a.length, 0, b.length]];
  while (ranges.length > 0) {
    const [alo, ahi, blo, bhi] = ranges.pop();
    let [besti, bestj, size] = [alo, blo, 0];
    let runs = new Map(); // for the previous i: the run of matches ending at each j
    for (let i = alo; i < ahi; i++) {
      const next = new Map();
      for (let j = blo; j < bhi; j++) {
        if (a[i] !== b[j]) continue;
        const run = (runs.get(j - 1) ?? 0) + 1;
        next.set(j, run);
        if (run > size) [besti, bestj, size] = [i - run + 1, j - run + 1, run];
      }
      runs = next;
    }
    if (size === 0) continue;
    matched += size;
    ranges.push([alo, besti, blo, bestj], [besti + size, ahi, bestj + size, bhi]);
  }
  const total = a.length + b.length;
  return total === 0 ? 1 : Math.round((200 * matched) / total) / 100;
}

const words = (text) => text.split(/\s+/).filter(Boolean).length;

export function redundant(name, description) {
  if (!name || !description) return false;
  if ((description.includes(name) && words(name) > 3) || (name.includes(description) && words(description) > 3)) {
    return true;
  }
  return similarity(name, description) >= REDUNDANT_FROM;
}
