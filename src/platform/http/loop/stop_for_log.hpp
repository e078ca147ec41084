#pragma once

namespace platform::http {

struct ServerCore;

// From a stop on, a log reader that has taken nothing for a while is taken
// to be gone: the requests that wait for it are cut, standard error says how
// many and how many log lines were not written, and the process exits 1.
void stop_waiting_for_a_gone_log_reader(ServerCore& core);

}  // namespace platform::http
