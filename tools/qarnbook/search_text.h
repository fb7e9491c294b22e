#pragma once
// Private to qarnbook: text compared and measured the way a person reads it (find, list
// --sort, the columns of a table), and the nearest names for a mistyped one.

#include <string>
#include <string_view>
#include <vector>

namespace qarnbook {

// `utf8` without letter case and accents: lower case, Latin letters without their marks
// (é as e, ß as ss, Ł as l, Vietnamese ố as o), Greek without tonos or dialytika, Cyrillic ё
// as е, combining marks dropped. Other characters stay as they are; malformed bytes too.
std::string FoldForSearch(std::string_view utf8);
// The same into *folded, whose room is reused from one value to the next.
void FoldForSearch(std::string_view utf8, std::string* folded);

// The columns `utf8` takes on a terminal: 2 for East Asian wide and fullwidth characters and
// most emoji, 0 for combining marks, 1 for the rest (a malformed byte too).
size_t DisplayWidth(std::string_view utf8);
// How many bytes of `utf8` to keep, between two characters, to take at most `columns`.
size_t FitColumns(std::string_view utf8, size_t columns);

// The candidates nearest to `word` (letter case aside) when it is plausibly a typing slip of
// them, the nearest first; none when nothing is close.
std::vector<std::string> Nearest(const std::string& word, const std::vector<std::string>& candidates);
// " (did you mean 'list'?)" or " (did you mean 'list' or 'lists'?)" for Nearest, "" for none.
std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace qarnbook
