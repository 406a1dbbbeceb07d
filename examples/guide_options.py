"""Threads, progress and executors with the tarvolo package: the same bits every way."""
import logging
from concurrent.futures import ProcessPoolExecutor

from distributed import Client, LocalCluster

import tarvolo


def main():
    dice = tarvolo.LevelTable([range(1, 7)] * 9, [[1 / 6] * 6] * 9)
    thresholds = [1e2, 1e4, 1e6]

    walk = dict(method="walk", comparison="single")  # the module's walk and test
    every_core = dice.prodsum(thresholds, **walk)  # threads=None: every hardware thread
    one_thread = dice.prodsum(thresholds, threads=1, **walk)
    reports = []
    with_progress = dice.prodsum(thresholds, progress=lambda done, total: reports.append((done, total)), **walk)

    # Executors: a process pool, or a Dask cluster (here two workers on loopback).
    with ProcessPoolExecutor(2) as pool:
        in_processes = dice.prodsum(thresholds, executor=pool, **walk)
    with LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address="127.0.0.1:0",
                      worker_dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR) as cluster, \
            Client(cluster) as client:
        on_dask = dice.prodsum(thresholds, executor=client, **walk)
        meet_on_dask = dice.prodsum(thresholds, executor=client, method="meet", comparison="single")
    meet_here = dice.prodsum(thresholds, method="meet", comparison="single")

    walks = [one_thread, with_progress, in_processes, on_dask]
    print(f"walk: {every_core.tolist()}, the same bits every way: "
          f"{all(w.tobytes() == every_core.tobytes() for w in walks)}")
    print(f"meet: {meet_here.tolist()}, the same bits on Dask: {meet_on_dask.tobytes() == meet_here.tobytes()}")
    print(f"progress reached its total: {reports[-1][0] == reports[-1][1]}")


if __name__ == "__main__":
    main()
