#pragma once

#include <string>

// The global configuration file "global_config.ini" in the product's all-users
// data folder, section "General": the global-variant flag "global_ent_kvra" and
// the language choice "global_language". Only the one-character text "1" counts
// as set.

// The global flag, read once per process (thread-safe) and fixed afterwards.
bool isGlobalEnt();
// The flag computed from the file; writes "0" when the key has no value yet.
bool loadGlobalEnt();
bool hasGlobalEntValue();
bool readGlobalEnt();
void setGlobalEnt(bool global);
bool isGlobalLanguageEnglish();
void setGlobalLanguage(bool english);
// "en_US" for the global variant or when English was chosen, else "zh_CN".
std::string getGlobalLanguageName();
// Binds the file accessor to the current all-users data folder, replacing any previous one.
void openGlobalConfig();
