// A deliberately plain encoder, written straight from the algorithm's
// description with no shortcuts: its own model with byte-by-byte arrays, its
// own match finder comparing keys one byte at a time, and a bit-by-bit
// writer. The production encoder must give exactly its bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrun::codec::reference {

// Greedy sliding-window coder with an adaptive prefix-code model. Encode fills a 4096-byte ring
// and, at each step, takes the match that the last tracking Insert left in best_len_ and
// best_off_, writing either a literal or a length symbol followed by an offset. Symbol writes a
// code from the current tree and only then updates it, so a reader keeping the same model stays in
// step. For each consumed byte the oldest position leaves its tree before its slot is refilled and
// the next position is linked, so the bytes of a linked key do not change.
class Encoder {
 public:
  std::vector<std::uint8_t> Encode(const std::vector<std::uint8_t>& input) {
    out_.clear();
    nbits_ = 0;
    max_code_length = 0;
    if (input.empty()) return out_;
    InitModel();
    // Window with start content; the mirror starts as zeros.
    std::vector<std::uint8_t>(4096 + 59, 0).swap(w_);
    int p = 0;
    // The four runs fill the ring exactly: 13 * 256 + 256 + 256 + 128 + 128 = 4096.
    for (int v = 0; v < 256; ++v)
      for (int k = 0; k < 13; ++k) w_[p++] = std::uint8_t(v);
    for (int v = 0; v < 256; ++v) w_[p++] = std::uint8_t(v);
    for (int v = 255; v >= 0; --v) w_[p++] = std::uint8_t(v);
    for (int i = 0; i < 128; ++i) w_[p++] = 0;
    for (int i = 0; i < 128; ++i) w_[p++] = 0x20;
    heads_.assign(32768, kNil);
    lesser_.assign(4097, kNil);
    greater_.assign(4097, kNil);
    parent_.assign(4097, kNil);
    bucket_.assign(4097, 0);

    std::size_t in = 0;
    auto next = [&]() -> int { return in < input.size() ? input[in++] : -1; };
    int look = 0;
    for (; look < 60; ++look) {
      const int b = next();
      if (b < 0) break;
      w_[4036 + look] = std::uint8_t(b);
    }
    for (int q = 4035; q >= 3976; --q) Insert(q, false);
    // fill stays 60 ahead of cur modulo 4096 (4036 + 60 wraps to 0), so it names both the slot for
    // the next byte and the oldest position still linked.
    int cur = 4036, fill = 0;
    Insert(cur, true);
    while (look > 0) {
      // Near the end of input a match can run into stale window bytes, so its length is cut to
      // what is left.
      int len = best_len_ > look ? look : best_len_;
      if (len <= 2) {
        len = 1;
        Symbol(w_[cur]);
      } else {
        // Lengths 3 to 60 become symbols 256 to 313, just above the literals.
        Symbol(253 + len);
        // The 12-bit offset is split: the upper six bits get a variable-length code, the lower six
        // go out raw. For v = 300, u is 4 and the bits are 01010, then 101100.
        const int v = best_off_;
        const int u = v >> 6;
        const int clen = u < 1 ? 3 : u < 4 ? 4 : u < 12 ? 5 : u < 24 ? 6 : u < 48 ? 7 : 8;
        // Codes of u: count up, doubling when the length grows.
        int code = 0;
        for (int i = 1, prev = 3; i <= u; ++i) {
          const int l = i < 1 ? 3 : i < 4 ? 4 : i < 12 ? 5 : i < 24 ? 6 : i < 48 ? 7 : 8;
          code = code + 1;
          if (l > prev) code <<= 1;
          prev = l;
        }
        for (int i = clen - 1; i >= 0; --i) Bit((code >> i) & 1);
        for (int i = 5; i >= 0; --i) Bit((v >> i) & 1);
      }
      for (int i = 0; i < len; ++i) {
        Delete(fill);
        const int b = next();
        if (b < 0) {
          --look;
        } else {
          w_[fill] = std::uint8_t(b);
          // Keys read up to 59 bytes past their start, so the first 59 slots are repeated after
          // the ring to spare the comparison any wrapping.
          if (fill < 59) w_[4096 + fill] = std::uint8_t(b);
        }
        fill = (fill + 1) % 4096;
        cur = (cur + 1) % 4096;
        if (i + 1 < len) Insert(cur, false);
      }
      Insert(cur, true);
    }
    return out_;
  }

  int max_code_length = 0;

  // Depth of the deepest leaf of the model as the last encoding left it.
  int MaxDepth() const {
    // Needs a non-empty Encode first, since empty input returns before the model is set up.
    int deepest = 0;
    for (int s = 0; s < 314; ++s) {
      int d = 0;
      for (int k = parent_of_[627 + s]; k != 626; k = parent_of_[k]) ++d;
      if (d > deepest) deepest = d;
    }
    return deepest;
  }

 private:
  // kNil is one past the last position. The link arrays have 4097 slots, so storing through a nil
  // link lands in the spare one and needs no test.
  static constexpr int kNil = 4096, kRoot = 0xFFFF;

  // --- bits
  void Bit(int b) {
    if (nbits_ % 8 == 0) out_.push_back(0);
    if (b) out_.back() |= std::uint8_t(0x80 >> (nbits_ % 8));
    ++nbits_;
  }

  // --- model
  void InitModel() {
    weight_.assign(628, 0);
    parent_of_.assign(941, 0);
    child_.assign(627, 0);
    for (int s = 0; s < 314; ++s) {
      weight_[s] = 1;
      child_[s] = 627 + s;
      parent_of_[627 + s] = s;
    }
    for (int i = 0, j = 314; j < 627; ++j, i += 2) {
      weight_[j] = weight_[i] + weight_[i + 1];
      child_[j] = i;
      parent_of_[i] = parent_of_[i + 1] = j;
    }
    // Heavier than any node can get, this sentinel ends the scans in Update and gives the root a
    // right-hand neighbour to compare with.
    weight_[627] = 0xFFFF;
    parent_of_[626] = 0;
  }
  void Rebuild() {
    int j = 0;
    for (int i = 0; i < 627; ++i)
      if (child_[i] >= 627) {
        // Rounding up keeps a weight of 1 at 1, so no leaf drops to zero.
        weight_[j] = (weight_[i] + 1) / 2;
        child_[j] = child_[i];
        ++j;
      }
    for (int i = 0, jj = 314; jj < 627; ++jj, i += 2) {
      const int f = weight_[i] + weight_[i + 1];
      int k = jj - 1;
      while (f < weight_[k]) --k;
      ++k;
      // Each insert is paired with an erase of the unused slot it pushed up, so the sentinel stays
      // at index 627.
      weight_.insert(weight_.begin() + k, f);
      weight_.erase(weight_.begin() + jj + 1);
      child_.insert(child_.begin() + k, i);
      child_.erase(child_.begin() + jj + 1);
    }
    for (int i = 0; i < 627; ++i) {
      const int k = child_[i];
      parent_of_[k] = i;
      if (k < 627) parent_of_[k + 1] = i;
    }
  }
  void Update(int s) {
    if (weight_[626] >= 32768) Rebuild();
    int c = parent_of_[627 + s];
    do {
      const int k = ++weight_[c];
      if (k > weight_[c + 1]) {
        // Finds the last node of the old weight; swapping with it keeps weights in order. With
        // weights 1, 1, 1, 2, raising node 0 to 2 swaps it with node 2.
        int l = c + 1;
        while (k > weight_[l + 1]) ++l;
        weight_[c] = weight_[l];
        weight_[l] = k;
        const int i = child_[c];
        parent_of_[i] = l;
        if (i < 627) parent_of_[i + 1] = l;
        const int j = child_[l];
        child_[l] = i;
        parent_of_[j] = c;
        if (j < 627) parent_of_[j + 1] = c;
        child_[c] = j;
        c = l;
      }
      c = parent_of_[c];
    } while (c != 0);
  }
  void Symbol(int s) {
    std::vector<int> path;
    // Siblings sit at an even and the following odd index, so the low bit tells the branch. The
    // walk runs from leaf to root, hence the reversed output.
    for (int k = parent_of_[627 + s]; k != 626; k = parent_of_[k]) path.push_back(k & 1);
    if (int(path.size()) > max_code_length) max_code_length = int(path.size());
    for (auto it = path.rbegin(); it != path.rend(); ++it) Bit(*it);
    Update(s);
  }

  // --- match finder
  void Insert(int p, bool track) {
    lesser_[p] = greater_[p] = kNil;
    int best = 0, dist = 0;
    // The bucket fixes the first byte, so the comparison below starts at the second and a match
    // length is 1 + k.
    const int h = w_[p] + 256 * ((w_[p + 1] ^ w_[p + 2]) & 0x7F);
    int q = heads_[h];
    if (q == kNil) {
      heads_[h] = p;
      parent_[p] = kRoot;
      bucket_[p] = h;
    } else {
      for (;;) {
        int k = 0;
        while (k < 59 && w_[q + 1 + k] == w_[p + 1 + k]) ++k;
        const int d = (p - q + 4096) % 4096;
        // An equal key takes over the older node's links and place; the older one is marked as
        // unlinked, which Delete checks.
        if (k == 59) {
          best = 60;
          dist = d;
          lesser_[p] = lesser_[q];
          parent_[lesser_[q]] = p;
          greater_[p] = greater_[q];
          parent_[greater_[q]] = p;
          parent_[p] = parent_[q];
          parent_[q] = kNil;
          if (parent_[p] == kRoot) {
            bucket_[p] = bucket_[q];
            heads_[bucket_[p]] = p;
          } else if (greater_[parent_[p]] == q) {
            greater_[parent_[p]] = p;
          } else {
            lesser_[parent_[p]] = p;
          }
          break;
        }
        const int n = 1 + k;
        if (n >= 3 && (n > best || (n == best && d < dist))) {
          best = n;
          dist = d;
        }
        std::vector<int>& side = w_[q + 1 + k] > w_[p + 1 + k] ? lesser_ : greater_;
        if (side[q] == kNil) {
          side[q] = p;
          parent_[p] = q;
          break;
        }
        q = side[q];
      }
    }
    if (track) {
      best_len_ = best;
      best_off_ = dist - 1;
    }
  }
  void Delete(int s) {
    if (parent_[s] == kNil) return;
    int q;
    if (greater_[s] == kNil) {
      q = lesser_[s];
    } else if (lesser_[s] == kNil) {
      q = greater_[s];
    } else {
      // With two children, the greatest key on the lesser side moves up, which preserves key
      // order.
      q = lesser_[s];
      if (greater_[q] != kNil) {
        while (greater_[q] != kNil) q = greater_[q];
        greater_[parent_[q]] = lesser_[q];
        parent_[lesser_[q]] = parent_[q];
        lesser_[q] = lesser_[s];
        parent_[lesser_[s]] = q;
      }
      greater_[q] = greater_[s];
      parent_[greater_[s]] = q;
    }
    // For a leaf q is kNil, so the code below clears the parent's link or empties the bucket.
    parent_[q] = parent_[s];
    if (parent_[s] == kRoot) {
      bucket_[q] = bucket_[s];
      heads_[bucket_[s]] = q;
    } else if (greater_[parent_[s]] == s) {
      greater_[parent_[s]] = q;
    } else {
      lesser_[parent_[s]] = q;
    }
    parent_[s] = kNil;
  }

  std::vector<std::uint8_t> out_;
  long nbits_ = 0;
  std::vector<int> weight_, parent_of_, child_;
  std::vector<std::uint8_t> w_;
  std::vector<int> heads_, lesser_, greater_, parent_, bucket_;
  int best_len_ = 0, best_off_ = 0;
};

}  // namespace kestrun::codec::reference
