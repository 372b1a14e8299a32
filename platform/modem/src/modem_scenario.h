// The modem's scenario: what the network and the SIM look like to the
// firmware (identities, operator and registration, power-saving answers,
// network time and the like), as key/value settings. They are read at
// start from "<state>/modem/scenario" when it is there, one "KEY VALUE"
// a line ('#' starts a comment), and changed at run time through the
// control socket; a service that must act on a change (an indication, a
// new registration state) watches its key.
#ifndef MODEM_SCENARIO_H
#define MODEM_SCENARIO_H

#include <functional>
#include <string>
#include <vector>

// Reads a scenario file over the current settings. 0, or -1 with the
// reason (the file and line) in *why; a file that is not there is no error.
int modem_scenario_load(const std::string &path, std::string *why);

// The setting's value, or `fallback` when the scenario has none.
std::string modem_scenario_get(const std::string &key, const std::string &fallback = "");
// A number (decimal or 0x hex), or `fallback` when absent or not a number.
unsigned long modem_scenario_number(const std::string &key, unsigned long fallback);

// The module's IMEI ("imei"): the one every service that names the module
// answers (the DMS serial request, AT+CGSN).
std::string modem_scenario_imei(void);

// Changes a setting and tells its watchers, in the order they came.
void modem_scenario_set(const std::string &key, const std::string &value);
void modem_scenario_watch(const std::string &key, std::function<void(const std::string &value)> watcher);

// "scenario" | "scenario get KEY" | "scenario set KEY VALUE..." | "scenario unset KEY"
std::string modem_scenario_command(const std::string &line, const std::vector<std::string> &words);

// Forgets every setting and watcher (tests of the peer's own parts).
void modem_scenario_reset(void);

#endif
