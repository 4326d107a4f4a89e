#ifndef BENCH_REALTIME_FEEDERPUBLISHER_H
#define BENCH_REALTIME_FEEDERPUBLISHER_H

// The feeder's mode `publish`: the platform's side for a provider session
// that registers, takes subscriptions and publishes; it reads what is
// published. `argv[0]` is the mode's name, the mode's options follow.
// Returns the program's exit status.

namespace qvlink::realtimebench {

int runPublisherMode(int argc, char** argv);

}  // namespace qvlink::realtimebench

#endif
