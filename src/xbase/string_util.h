#pragma once

// String utilities of the base library, each for narrow (std::string) and wide
// (UTF-16, std::u16string) text. Nothing here logs or throws for bad input.

#include <cstddef>
#include <list>
#include <string>

namespace xbase {

// Non-overlapping, left to right; the replacement is never searched again.
// Returns the number of replacements (0 for an empty text to find or subject).
int replaceAll(const std::string &find, const std::string &replacement, std::string &subject);
int replaceAll(const std::u16string &find, const std::u16string &replacement, std::u16string &subject);

// Tokens separated by runs of delimiter characters; no empty tokens.
int tokenize(const std::string &input, const std::string &delimiters, std::list<std::string> &out);
int tokenize(const std::u16string &input, const std::u16string &delimiters, std::list<std::u16string> &out);
std::list<std::string> split(const char *input, const char *delimiters);
std::list<std::u16string> split(const char16_t *input, const char16_t *delimiters);

// Blanks are the space and the codes 0 to 29 (30 and 31 are kept).
std::string &trimLeft(std::string &text);
std::string &trimRight(std::string &text);
std::string &trim(std::string &text);
std::u16string &trimLeft(std::u16string &text);
std::u16string &trimRight(std::u16string &text);
std::u16string &trim(std::u16string &text);
std::string trimLeft(const char *text);
std::string trimRight(const char *text);
std::string trim(const char *text);
std::u16string trimLeft(const char16_t *text);
std::u16string trimRight(const char16_t *text);
std::u16string trim(const char16_t *text);

// ASCII letters only.
void toLower(std::string &text);
void toUpper(std::string &text);
void toLower(std::u16string &text);
void toUpper(std::u16string &text);
std::string makeLower(const std::string &text);
std::string makeUpper(const std::string &text);
std::u16string makeLower(const std::u16string &text);
std::u16string makeUpper(const std::u16string &text);

// Lower-case hexadecimal, high nibble first.
std::string bytesToHex(const std::string &bytes);
std::string bytesToHex(const void *data, size_t length);
void bytesToHex(const void *data, size_t length, std::string &out);
// Decodes pairs up to the first pair holding a non-digit; an odd last character
// is ignored. Returns the number of bytes decoded.
std::string hexToBytes(const std::string &hex);
size_t hexToBytes(const char *hex, size_t length, std::string &out);
// 0-15, or 255 for a character that is not a hexadecimal digit.
unsigned char hexCharToInt(char c);

} // namespace xbase
