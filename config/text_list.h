// TextList: a list of texts held compactly, the configuration's kind for a key that
// takes a list of texts.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace node::config {

namespace detail {
struct TextListAccess;
// Panics: "TextList::<what>() on an empty list".
[[noreturn]] void PanicEmptyTextList(const char* what);
}  // namespace detail

// A list of texts in order, stored as the characters of all of them one after
// another in one block, with where each one ends: a million short texts cost their
// characters and eight bytes each, not a string object and a heap block each.
//
// A value like std::vector<std::string>: copies own their characters and are
// independent of the original; a copy holds exactly its own texts. The texts are
// read as std::string_view, valid until the list is changed, assigned, moved from
// or destroyed. Texts are any bytes, empty ones and ones holding NUL included.
// Iterators refer to the list by its address and a position: they stay valid while
// texts are added (they then read the texts as they are at the time), but not once
// the list is moved (to a new place or into another list) or destroyed, unlike a
// vector's, which follow its elements.
//
// It compares equal to another TextList, or to a std::vector<std::string>, holding
// the same texts in the same order; ToVector() gives a std::vector<std::string> to
// code that wants one.
//
// Thread safety: as for a standard container, const operations may run concurrently;
// a change needs the list to itself.
class TextList {
 public:
  using value_type = std::string_view;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = std::string_view;
  using const_reference = std::string_view;

  // A random-access iterator whose elements are the texts, as std::string_view.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using reference = std::string_view;
    using pointer = void;

    const_iterator() = default;
    std::string_view operator*() const { return (*list_)[index_]; }
    std::string_view operator[](difference_type n) const {
      return (*list_)[index_ + static_cast<size_type>(n)];
    }
    const_iterator& operator++() { return ++index_, *this; }
    const_iterator operator++(int) { return const_iterator(list_, index_++); }
    const_iterator& operator--() { return --index_, *this; }
    const_iterator operator--(int) { return const_iterator(list_, index_--); }
    const_iterator& operator+=(difference_type n) {
      index_ += static_cast<size_type>(n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      index_ -= static_cast<size_type>(n);
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const_iterator a, const_iterator b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const_iterator a, const_iterator b) { return a.index_ == b.index_; }
    friend auto operator<=>(const_iterator a, const_iterator b) { return a.index_ <=> b.index_; }

   private:
    friend class TextList;
    const_iterator(const TextList* list, size_type index) : list_(list), index_(index) {}
    const TextList* list_ = nullptr;
    size_type index_ = 0;
  };
  using iterator = const_iterator;

  TextList() noexcept = default;
  TextList(std::initializer_list<std::string_view> texts) { Assign(texts); }
  // The texts of any range whose elements convert to std::string_view (a
  // std::vector<std::string>, an array of literals).
  template <std::ranges::input_range Range>
  requires std::convertible_to<std::ranges::range_reference_t<const Range&>, std::string_view>
  explicit TextList(const Range& texts) { Assign(texts); }
  TextList(const TextList& other) { Assign(other); }
  TextList(TextList&& other) noexcept
      : chars_(std::move(other.chars_)), begin_(other.begin_), ends_(std::move(other.ends_)) {
    other.Reset();
  }
  TextList& operator=(const TextList& other) {
    if (this != &other) {
      TextList copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  TextList& operator=(TextList&& other) noexcept {
    if (this != &other) {
      chars_ = std::move(other.chars_);
      begin_ = other.begin_;
      ends_ = std::move(other.ends_);
      other.Reset();
    }
    return *this;
  }
  TextList& operator=(std::initializer_list<std::string_view> texts) {
    TextList list(texts);
    return *this = std::move(list);
  }
  ~TextList() = default;

  size_type size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  // The characters of all the texts together.
  size_type chars() const noexcept { return ends_.empty() ? 0 : ends_.back(); }

  // The text at `index`. Unchecked, as for a vector: `index` must be below size().
  std::string_view operator[](size_type index) const {
    const size_type begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(chars_.data() + begin_ + begin, ends_[index] - begin);
  }
  // The first and the last text. The list must not be empty: on an empty one both
  // panic (<node/base/panic.h>), "TextList::front() on an empty list".
  std::string_view front() const {
    if (empty()) detail::PanicEmptyTextList("front");
    return (*this)[0];
  }
  std::string_view back() const {
    if (empty()) detail::PanicEmptyTextList("back");
    return (*this)[size() - 1];
  }
  const_iterator begin() const noexcept { return const_iterator(this, 0); }
  const_iterator end() const noexcept { return const_iterator(this, size()); }

  // Adds `text` at the end; `text` may be one of this list's own texts.
  void push_back(std::string_view text) {
    if (begin_ != 0) {
      // Own() would move the characters that `text` may view: the new block gets the
      // list's texts and `text` while the old one still holds them.
      std::string own;
      own.reserve(chars() + text.size());
      own.append(chars_.data() + begin_, chars()).append(text);
      chars_.swap(own);
      begin_ = 0;
    } else {
      chars_.append(text);
    }
    ends_.push_back(chars_.size());
  }
  // Makes room for `texts` more texts of `chars` characters in all.
  void reserve(size_type texts, size_type chars) {
    Own();
    ends_.reserve(ends_.size() + texts);
    chars_.reserve(chars_.size() + chars);
  }
  // Removes every text. The storage is kept for texts added later, as a vector's
  // clear() keeps its capacity; a list that held a large block (a loaded list of a
  // million addresses) keeps it until it is destroyed or assigned: assigning it
  // TextList() gives the memory back.
  void clear() noexcept { Reset(); }

  std::vector<std::string> ToVector() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (const std::string_view text : *this) out.emplace_back(text);
    return out;
  }

  friend bool operator==(const TextList& a, const TextList& b) noexcept {
    if (a.ends_ != b.ends_) return false;
    return a.chars() == 0 || std::string_view(a.chars_.data() + a.begin_, a.chars()) ==
                                 std::string_view(b.chars_.data() + b.begin_, b.chars());
  }
  friend bool operator==(const TextList& a, const std::vector<std::string>& b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_type i = 0; i < b.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

 private:
  friend struct detail::TextListAccess;

  template <class Range>
  void Assign(const Range& texts) {
    for (const std::string_view text : texts) push_back(text);
  }
  void Assign(const TextList& other) {
    chars_.assign(other.chars_.data() + other.begin_, other.chars());
    ends_ = other.ends_;
  }
  void Reset() noexcept {
    chars_.clear();
    begin_ = 0;
    ends_.clear();
  }
  // The characters made this list's alone, from the block's start: a list that took
  // over a larger block holds its texts from begin_ on.
  void Own() {
    if (begin_ == 0) return;
    chars_.erase(0, begin_);
    begin_ = 0;
  }

  // The texts' characters, from begin_ on to the end; the bytes before begin_ are
  // never read.
  std::string chars_;
  size_type begin_ = 0;
  // Where each text ends, counted from begin_.
  std::vector<size_type> ends_;
};

}  // namespace node::config
