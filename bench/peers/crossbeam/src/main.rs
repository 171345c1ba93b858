// The crossbeam side of the peer benchmark (bench/peers.py): SENDERS threads
// hand HANDOFFS values in all over crossbeam-channel's zero-capacity channel
// to RECEIVERS threads, and the program prints the wall time per hand-off in
// nanoseconds, as bench/peers/peer.cpp does for the C++ channels.
//
// Usage: peer-crossbeam SENDERS RECEIVERS HANDOFFS
use std::sync::{Arc, Barrier};
use std::thread;
use std::time::Instant;

fn main() {
    let args: Vec<u64> = std::env::args()
        .skip(1)
        .map(|a| a.parse().unwrap_or(0))
        .collect();
    if args.len() != 3 || args.iter().any(|&n| n == 0) || args[2] % args[0] != 0 || args[2] % args[1] != 0 {
        eprintln!("usage: peer-crossbeam SENDERS RECEIVERS HANDOFFS (HANDOFFS a multiple of both)");
        std::process::exit(2);
    }
    let (senders, receivers, handoffs) = (args[0], args[1], args[2]);
    let (tx, rx) = crossbeam_channel::bounded::<u32>(0);
    let gate = Arc::new(Barrier::new((senders + receivers + 1) as usize));
    let mut threads = Vec::new();
    for _ in 0..senders {
        let (tx, gate) = (tx.clone(), gate.clone());
        let n = handoffs / senders;
        threads.push(thread::spawn(move || {
            gate.wait();
            for k in 1..=n {
                tx.send(k as u32).unwrap();
            }
            0u64
        }));
    }
    for _ in 0..receivers {
        let (rx, gate) = (rx.clone(), gate.clone());
        let n = handoffs / receivers;
        threads.push(thread::spawn(move || {
            gate.wait();
            let mut sum = 0u64;
            for _ in 0..n {
                sum += u64::from(rx.recv().unwrap());
            }
            sum
        }));
    }
    gate.wait();
    let start = Instant::now();
    let sum: u64 = threads.into_iter().map(|t| t.join().unwrap()).sum();
    let took = start.elapsed();
    let n = handoffs / senders;
    if sum != senders * n * (n + 1) / 2 {
        eprintln!("peer-crossbeam: the values received do not add up to those sent");
        std::process::exit(1);
    }
    println!("{:.1}", took.as_nanos() as f64 / handoffs as f64);
}
