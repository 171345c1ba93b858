// The crossbeam side of the peer benchmark (bench/peers.py): SENDERS threads
// hand HANDOFFS values in all over crossbeam-channel's zero-capacity channel
// to RECEIVERS threads, and the program prints the wall time per hand-off in
// nanoseconds, as bench/peers/peer.cpp does for the C++ channels.
//
// Usage: peer-crossbeam SENDERS RECEIVERS HANDOFFS [select]
//   select: two senders, each on a channel of its own, and every receiver
//   selects over both channels (select!)
use crossbeam_channel::select;
use std::sync::{Arc, Barrier};
use std::thread;
use std::time::Instant;

fn main() {
    let mut words: Vec<String> = std::env::args().skip(1).collect();
    let selecting = words.len() == 4 && words[3] == "select";
    if selecting {
        words.pop();
    }
    let args: Vec<u64> = words.iter().map(|a| a.parse().unwrap_or(0)).collect();
    if args.len() != 3
        || args.iter().any(|&n| n == 0)
        || args[2] % args[0] != 0
        || args[2] % args[1] != 0
        || (selecting && args[0] != 2)
    {
        eprintln!("usage: peer-crossbeam SENDERS RECEIVERS HANDOFFS [select] (HANDOFFS a multiple of both; select: two senders)");
        std::process::exit(2);
    }
    let (senders, receivers, handoffs) = (args[0], args[1], args[2]);
    let (tx, rx) = crossbeam_channel::bounded::<u32>(0);
    // The second sender's channel: its own when selecting.
    let (other_tx, other_rx) = if selecting {
        crossbeam_channel::bounded::<u32>(0)
    } else {
        (tx.clone(), rx.clone())
    };
    let gate = Arc::new(Barrier::new((senders + receivers + 1) as usize));
    let mut threads = Vec::new();
    for i in 0..senders {
        let tx = if i % 2 == 1 {
            other_tx.clone()
        } else {
            tx.clone()
        };
        let gate = gate.clone();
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
        let (rx, other_rx, gate) = (rx.clone(), other_rx.clone(), gate.clone());
        let n = handoffs / receivers;
        threads.push(thread::spawn(move || {
            gate.wait();
            let mut sum = 0u64;
            for _ in 0..n {
                if selecting {
                    select! {
                        recv(rx) -> v => sum += u64::from(v.unwrap()),
                        recv(other_rx) -> v => sum += u64::from(v.unwrap()),
                    }
                } else {
                    sum += u64::from(rx.recv().unwrap());
                }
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
