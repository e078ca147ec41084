#pragma once

#include <poll.h>

#include <span>

namespace platform::http {

class Connection;

// poll(2) for the running fiber of owner through its loop's epoll_fd: each
// descriptor is watched until one fires, while the loop serves the rest;
// then the watches go. A descriptor epoll cannot watch (a regular file) is
// ready at once, as poll says; a closed one reports POLLNVAL. Returns the
// count of descriptors with events, or -1 with errno set.
int wait_through_loop(int epoll_fd, Connection& owner, std::span<pollfd> fds);

}  // namespace platform::http
