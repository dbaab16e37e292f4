#!/usr/bin/env python3
"""A batch whose loss or gradient is not finite is skipped: the weights and the
optimiser's moments stay as they were, so one bad example cannot turn a
whole run into NaN. A finite batch still moves the weights."""

import copy
import os
import sys

import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from nrvtrain.train import descend  # noqa: E402


def snapshot(net, opt):
    return copy.deepcopy(net.state_dict()), copy.deepcopy(opt.state_dict())


def same(a, b):
    if isinstance(a, torch.Tensor):
        return torch.equal(a, b)
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def main():
    torch.manual_seed(0)
    net = torch.nn.Linear(4, 2)
    opt = torch.optim.Adam(net.parameters(), lr=1e-2)
    x = torch.randn(8, 4)
    assert descend(net, opt, net(x).pow(2).mean())  # the optimiser now holds moments

    bad = {
        "NaN loss": lambda: net(x).mean() * float("nan"),
        "infinite loss": lambda: net(x).mean() + float("inf"),
        # Finite loss, non-finite gradient: the square root's slope at zero.
        "non-finite gradient": lambda: (net(x) - net(x).detach()).abs().sqrt().sum(),
    }
    for name, loss in bad.items():
        before = snapshot(net, opt)
        assert not descend(net, opt, loss()), f"{name}: the step was taken"
        after = snapshot(net, opt)
        assert same(before, after), f"{name}: weights or moments changed"
        assert all(torch.isfinite(p).all() for p in net.parameters()), name

    before = copy.deepcopy(net.state_dict())
    assert descend(net, opt, net(x).pow(2).mean())
    assert not same(before, net.state_dict()), "a finite batch left the weights alone"
    print("ok")


if __name__ == "__main__":
    main()
