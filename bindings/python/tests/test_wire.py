"""What crosses to an executor's workers: results changed on the way, given for another batch or from
another plan are refused naming the batch; worker caches check the whole table and keep their own
memory limit; objects that were never made raise TypeError."""
import concurrent.futures
import pickle

import numpy as np
import pytest

import tarvolo
from helpers import FRAME_HEADER_BYTES, same_bits, skewed_levels
from tarvolo import _core, _distributed

# Methods, each with an event it answers, and thresholds that give the meet a batch or more each.
METHODS = [("walk", "upper", "single"), ("meet", "upper", "single"), ("meet", "lower", "exact"),
           ("merge", "upper", "exact")]
THRESHOLDS = [1e-3, 0.05]


def flip_bit(fn, bit, *args):
    """fn(*args), one bit of its result flipped."""
    result = bytearray(fn(*args))
    result[bit // 8] ^= 1 << (bit % 8)
    return bytes(result)


class Changing:
    """An executor that hands its work to `executor` and changes what comes back, as `change` says:
    change(k, fn, args, submitted) gives the call whose result stands for the k-th submitted one's,
    asked for once every call of the sum has been submitted."""

    def __init__(self, executor, change):
        self.executor, self.change, self.submitted = executor, change, []

    def submit(self, fn, *args):
        self.submitted.append((fn, args))
        return Later(self, len(self.submitted) - 1)


class Later:
    """The future of a Changing executor's k-th call."""

    def __init__(self, changing, k):
        self.changing, self.k = changing, k

    def result(self):
        fn, args = self.changing.submitted[self.k]
        return self.changing.executor.submit(*self.changing.change(self.k, fn, args,
                                                                   self.changing.submitted)).result()

    def cancel(self):
        return True


def table_of(seed=3):
    return tarvolo.LevelTable(*skewed_levels(5, 8, seed))


@pytest.mark.parametrize("method, tail, comparison", METHODS)
def test_a_worker_that_flips_a_bit_of_its_result_is_refused_naming_the_batch(method, tail, comparison):
    table = table_of()
    options = dict(method=method, tail=tail, comparison=comparison)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        counting = Changing(pool, lambda k, fn, args, submitted: (fn, *args))
        assert same_bits(table.prodsum(THRESHOLDS, executor=counting, **options),
                         table.prodsum(THRESHOLDS, **options))
        batches = len(counting.submitted)
        # Bits in the header (its tag, digest, plan id, index, length, checksum) and in the body.
        for bit in [0, 8 * 9, 8 * 40 + 3, 8 * 64, 8 * 72 + 1, 8 * 80 + 7, 8 * FRAME_HEADER_BYTES + 5]:
            for target in sorted({0, batches - 1}):
                def change(k, fn, args, submitted, bit=bit, target=target):
                    return (flip_bit, fn, bit, *args) if k == target else (fn, *args)

                with pytest.raises(ValueError, match=f"result of batch {target} of the plan"):
                    table.prodsum(THRESHOLDS, executor=Changing(pool, change), **options)


def test_results_of_another_batch_or_another_plan_are_refused():
    table = table_of()
    options = dict(method="meet", tail="upper", comparison="single")
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        # Each batch's future gives the first batch's result.
        replaying = Changing(pool, lambda k, fn, args, submitted: (fn, *submitted[0][1]))
        with pytest.raises(ValueError, match="the result given for batch 1 is the result of batch 0"):
            table.prodsum(THRESHOLDS, executor=replaying, **options)
        assert len(replaying.submitted) > 1
        # In reverse order.
        backwards = Changing(pool, lambda k, fn, args, submitted: (fn, *submitted[len(submitted) - 1 - k][1]))
        with pytest.raises(ValueError, match="the result given for batch 0 is the result of batch"):
            table.prodsum(THRESHOLDS, executor=backwards, **options)
        # The batches of the call before: another plan's, of the same table and thresholds.
        earlier = Changing(pool, lambda k, fn, args, submitted: (fn, *backwards.submitted[k][1]))
        with pytest.raises(ValueError, match="the result given for batch 0 is a result of another plan"):
            table.prodsum(THRESHOLDS, executor=earlier, **options)


def test_a_worker_refuses_batches_of_another_table_and_changed_batches():
    table, other = table_of(3), table_of(4)
    plan = _core.Plan(table._core, np.array(THRESHOLDS), None, _core.Method.meet, _core.Tail.upper,
                      _core.Comparison.single, 0, 1, 1, False)
    batch = plan.batches()[0][0]
    with pytest.raises(ValueError, match="was planned for another table than the worker's"):
        _core.Worker(other._core).run(batch, 1)
    worker = _core.Worker(table._core)
    changed = bytearray(batch)
    changed[-1] ^= 0x10
    with pytest.raises(ValueError, match="its checksum fails"):
        worker.run(bytes(changed), 1)
    with pytest.raises(ValueError, match="cut short or run on"):
        worker.run(batch[:-8], 1)
    result = worker.run(batch, 1)
    with pytest.raises(ValueError, match="they are a result, not a batch"):
        worker.run(result, 1)


def test_worker_caches_compare_the_whole_table_and_keep_their_memory_limit(monkeypatch):
    table = table_of(3)
    worker = _distributed.worker_for(table._core)
    assert worker.holds(table._core) and worker.memory_limit == 0
    copy = pickle.loads(pickle.dumps(table))
    # A pickled table carries what makes its digest: the same table, the same worker.
    assert copy._core.digest == table._core.digest and len(table._core.digest) == 64
    assert _distributed.worker_for(copy._core) is worker
    monkeypatch.setattr(_distributed, "worker_memory_limit", 1 << 16)
    limited = _distributed.worker_for(table._core)
    assert limited.memory_limit == 1 << 16 and limited.holds(table._core)
    # Merge's states past the worker's limit, which the plan (no limit of its own) allows: refused.
    big = tarvolo.LevelTable(*skewed_levels(6, 12, 5))
    options = dict(method="merge", tail="upper", comparison="exact")
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        with pytest.raises(ValueError, match="the memory limit of 65536 bytes"):
            big.prodsum(1e-3, executor=pool, **options)
        monkeypatch.setattr(_distributed, "worker_memory_limit", 0)
        assert same_bits(big.prodsum(1e-3, executor=pool, **options), big.prodsum(1e-3, **options))


def test_objects_never_made_raise_type_error():
    table = table_of()._core
    for use in [lambda: _core.Table.__new__(_core.Table).nlevels,
                lambda: _core.Table.__new__(_core.Table).digest,
                lambda: _core.Table.__new__(_core.Table).values,
                lambda: pickle.dumps(_core.Table.__new__(_core.Table)),
                lambda: _core.Worker.__new__(_core.Worker).digest,
                lambda: _core.Worker.__new__(_core.Worker).run(b"", 1),
                lambda: _core.Worker(_core.Table.__new__(_core.Table)),
                lambda: _core.Worker(table).holds(_core.Table.__new__(_core.Table)),
                lambda: _core.Plan.__new__(_core.Plan).batches(),
                lambda: _core.Plan.__new__(_core.Plan).fold([]),
                lambda: _core.Plan(_core.Table.__new__(_core.Table), np.array([0.5]), None, _core.Method.walk,
                                   _core.Tail.upper, _core.Comparison.single, 0, 1, 1, False),
                lambda: _core.prodsum(_core.Table.__new__(_core.Table), np.array([0.5]), 1, None,
                                      _core.Method.walk, _core.Tail.upper, _core.Comparison.single, 0)]:
        with pytest.raises(TypeError, match="was never made"):
            use()


def test_a_process_pools_worker_that_flips_a_bit_is_refused(process_pool):
    table = table_of()
    options = dict(method="meet", tail="lower", comparison="exact")
    flipping = Changing(process_pool, lambda k, fn, args, submitted:
                        (flip_bit, fn, 8 * FRAME_HEADER_BYTES + 9, *args) if k == 1 else (fn, *args))
    with pytest.raises(ValueError, match="the result of batch 1 of the plan: its checksum fails"):
        table.prodsum(THRESHOLDS, executor=flipping, **options)
    assert same_bits(table.prodsum(THRESHOLDS, executor=process_pool, **options), table.prodsum(THRESHOLDS, **options))


def test_the_digest_is_the_layers_on_every_build():
    # The C++ layer's tests record this table's digest, computed apart from it with hashlib.
    table = tarvolo.LevelTable([[0.5, 0.25], [1.0]], [[1.0, 2.0], [3.0]])
    assert table._core.digest == "8eb11c9705533db00e76be2b142659cafdc385b624efb26b547182cca7df8d31"
