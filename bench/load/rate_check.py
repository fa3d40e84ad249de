#!/usr/bin/python3
"""Reads the arrival files of one or more sinks (smtp_sink --arrivals) and prints the send
rate over the run and the busiest second; with limits, checks them.

  rate_check.py FILE... [--rate R --tolerance T] [--max-window N] [--expect N]

The files merge into one timeline (the sinks' clock is the machine's monotonic one). The
rate over the run is (messages - 1) / (last arrival - first arrival); the steady rate leaves
out the first second, which a full token bucket sends at once. The busiest second is the
most arrivals in any half-open window [t, t + 1 s), t at an arrival. Each file's share is
printed too, for runs over several relays. The exit status is 1 when a check fails (the
rate outside R +/- T, a window over N, other than N messages or a recipient twice).
"""
import argparse
import sys


def read(path):
    arrivals = []
    with open(path) as f:
        for line in f:
            moment, recipient = line.split()
            arrivals.append((float(moment), recipient))
    return arrivals


def busiest_second(times):
    most, end = 0, 0
    for begin, start in enumerate(times):
        while end < len(times) and times[end] < start + 1.0:
            end += 1
        most = max(most, end - begin)
    return most


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="+")
    parser.add_argument("--rate", type=float)
    parser.add_argument("--tolerance", type=float, default=2.0)
    parser.add_argument("--max-window", type=int)
    parser.add_argument("--expect", type=int)
    args = parser.parse_args()

    shares = {path: read(path) for path in args.files}
    merged = sorted(a for arrivals in shares.values() for a in arrivals)
    times = [moment for moment, _ in merged]
    failures = []
    if len(times) < 2:
        print("messages %d: too few for a rate" % len(times))
        return 1
    span = times[-1] - times[0]
    rate = (len(times) - 1) / span if span > 0 else float("inf")
    after_first = [t for t in times if t >= times[0] + 1.0]
    steady = (len(after_first) - 1) / (after_first[-1] - after_first[0]) if len(after_first) > 1 and after_first[-1] > after_first[0] else float("nan")
    busiest = busiest_second(times)
    recipients = [r for _, r in merged]
    doubled = len(recipients) - len(set(recipients))
    print("messages %d  span %.3f s  rate %.2f msg/s  steady rate %.2f msg/s  busiest second %d  doubled %d"
          % (len(times), span, rate, steady, busiest, doubled))
    for path, arrivals in shares.items():
        print("  %-40s %6d (%.1f%%)" % (path, len(arrivals), 100.0 * len(arrivals) / len(times)))

    if args.rate is not None and abs(rate - args.rate) > args.tolerance:
        failures.append("rate %.2f is not %g +/- %g" % (rate, args.rate, args.tolerance))
    if args.max_window is not None and busiest > args.max_window:
        failures.append("busiest second holds %d, over %d" % (busiest, args.max_window))
    if args.expect is not None and len(times) != args.expect:
        failures.append("%d messages, not %d" % (len(times), args.expect))
    if doubled:
        failures.append("%d recipients twice" % doubled)
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
