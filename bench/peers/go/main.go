// The Go side of the peer benchmark (bench/peers.py): SENDERS goroutines hand
// HANDOFFS values in all over an unbuffered channel to RECEIVERS goroutines,
// run on as many OS threads as the machine has cores, and the program prints
// the wall time per hand-off in nanoseconds, as bench/peers/peer.cpp does for
// the C++ channels.
//
// Usage: peer-go [locked] SENDERS RECEIVERS HANDOFFS [select]
//
//	locked: each goroutine locked to an OS thread of its own
//	        (runtime.LockOSThread), so that every hand-off is a switch
//	        between threads, as between the C++ channel's threads
//	select: two senders, each on a channel of its own, and every receiver
//	        selects over both channels
package main

import (
	"fmt"
	"os"
	"runtime"
	"strconv"
	"sync"
	"time"
)

func main() {
	var n [3]uint64
	args := os.Args[1:]
	locked := len(args) > 0 && args[0] == "locked"
	if locked {
		args = args[1:]
	}
	selecting := len(args) == 4 && args[3] == "select"
	ok := len(args) == 3 || selecting
	for i := 0; ok && i < 3; i++ {
		v, err := strconv.ParseUint(args[i], 10, 32)
		n[i], ok = v, err == nil && v > 0
	}
	if !ok || n[2]%n[0] != 0 || n[2]%n[1] != 0 || (selecting && n[0] != 2) {
		fmt.Fprintln(os.Stderr, "usage: peer-go [locked] SENDERS RECEIVERS HANDOFFS [select] (HANDOFFS a multiple of both; select: two senders)")
		os.Exit(2)
	}
	// Each goroutine locks itself to its thread before it reports ready.
	lock := func() {
		if locked {
			runtime.LockOSThread()
		}
	}
	senders, receivers, handoffs := n[0], n[1], n[2]
	ch := make(chan uint32)
	other := ch // the second sender's channel: its own when selecting
	if selecting {
		other = make(chan uint32)
	}
	gate := make(chan struct{})
	var ready, done sync.WaitGroup
	sums := make([]uint64, receivers)
	for i := uint64(0); i < senders; i++ {
		ready.Add(1)
		done.Add(1)
		out := ch
		if i%2 == 1 {
			out = other
		}
		go func() {
			defer done.Done()
			lock()
			ready.Done()
			<-gate
			for k := uint64(1); k <= handoffs/senders; k++ {
				out <- uint32(k)
			}
		}()
	}
	for i := uint64(0); i < receivers; i++ {
		ready.Add(1)
		done.Add(1)
		go func(i uint64) {
			defer done.Done()
			lock()
			ready.Done()
			<-gate
			for k := uint64(0); k < handoffs/receivers; k++ {
				if selecting {
					select {
					case v := <-ch:
						sums[i] += uint64(v)
					case v := <-other:
						sums[i] += uint64(v)
					}
				} else {
					sums[i] += uint64(<-ch)
				}
			}
		}(i)
	}
	ready.Wait()
	start := time.Now()
	close(gate)
	done.Wait()
	took := time.Since(start)
	sum := uint64(0)
	for _, s := range sums {
		sum += s
	}
	per := handoffs / senders
	if sum != senders*per*(per+1)/2 {
		fmt.Fprintln(os.Stderr, "peer-go: the values received do not add up to those sent")
		os.Exit(1)
	}
	fmt.Printf("%.1f\n", float64(took.Nanoseconds())/float64(handoffs))
}
