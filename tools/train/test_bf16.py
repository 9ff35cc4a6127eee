"""The character training's bfloat16 arithmetic on CPUs without oneDNN's bfloat16
convolution: bf16_autocast's float32 route must compute what the oneDNN kernel does, a
float32 sum of bfloat16-rounded products rounded to bfloat16, in the forward and the
backward pass. train_all.sh runs it first; by hand:

    /usr/bin/python3 -m pytest -q tools/train/test_bf16.py"""

import pytest
import torch
import torch.nn.functional as F

import common

# (in, out, kernel, stride, padding, dilation, bias): the convolutions of the detector
CONVS = [(3, 32, 3, 2, 1, 1, False), (64, 144, 3, 2, 1, 1, False), (144, 144, 3, 1, 2, 2, False),
         (144, 71, 1, 1, 0, 1, True), (144, 2, 1, 1, 0, 1, True)]


@pytest.fixture
def rounded(monkeypatch):
    """bf16_autocast as on a CPU without oneDNN's bfloat16 convolution."""
    monkeypatch.setattr(common, "_NATIVE_BF16", False)


def agrees(got, want64):
    """got (bfloat16) is want64 rounded to bfloat16, but where the float32 sum falls on
    the other side of a rounding boundary: rarely, and then one bfloat16 step off (or a
    float32 rounding of the largest values, where the sum nearly cancels)."""
    assert got.dtype == torch.bfloat16
    got, want64 = got.detach().double(), want64.detach()
    want = want64.to(torch.bfloat16).double()
    same = (got == want).double().mean().item()
    assert same > 0.995, f"{100 * same:.2f} % rounded as in float64"
    bound = want.abs() * 2.0 ** -7 + want64.abs().max() * 2.0 ** -20
    worst = ((got - want).abs() / bound).max().item()
    assert worst <= 1.0, f"{worst:.1f} times the allowed difference"


def rnd(t):
    return t.to(torch.bfloat16).to(torch.float64)


@pytest.mark.parametrize("cin,cout,k,stride,pad,dil,bias", CONVS)
def test_rounded_convolution_forward_and_backward(rounded, cin, cout, k, stride, pad, dil, bias):
    g = torch.Generator().manual_seed(cin * 1000 + cout)
    conv = torch.nn.Conv2d(cin, cout, k, stride, pad, dilation=dil, bias=bias)
    with torch.no_grad():
        conv.weight.copy_(torch.randn(conv.weight.shape, generator=g) * (2.0 / (cin * k * k)) ** 0.5)
        if bias:
            conv.bias.copy_(torch.randn(cout, generator=g))
    x = torch.randn(2, cin, 16, 40, generator=g).requires_grad_()
    with common.bf16_autocast():
        y = conv(x)
    up = torch.randn(y.shape, generator=g).to(torch.bfloat16)
    y.backward(up)

    x64 = rnd(x.detach()).requires_grad_()
    w64 = rnd(conv.weight.detach()).requires_grad_()
    b64 = rnd(conv.bias.detach()) if bias else None
    y64 = F.conv2d(x64, w64, b64, stride, pad, dil)
    y64.backward(up.to(torch.float64))
    agrees(y, y64)
    agrees(x.grad.to(torch.bfloat16), x64.grad)
    agrees(conv.weight.grad.to(torch.bfloat16), w64.grad)


def bf16_summed_conv(x, w):
    """A 3 x 3 convolution (padding 1) whose sum runs in bfloat16, rounded after every
    addition, as PyTorch's generic bfloat16 kernel sums. Written out here: on a CPU with
    oneDNN's bfloat16 convolution F.conv2d on bfloat16 tensors sums in float32."""
    n, _, h, wd = x.shape
    cols = F.unfold(x.double(), 3, padding=1)  # n x (cin * 9) x (h * wd)
    taps = w.double().reshape(w.shape[0], -1)  # cout x (cin * 9)
    acc = torch.zeros(n, w.shape[0], h * wd, dtype=torch.bfloat16)
    for k in range(taps.shape[1]):
        prod = (taps[:, k, None] * cols[:, None, k, :]).to(torch.bfloat16)
        acc = (acc.double() + prod.double()).to(torch.bfloat16)
    return acc.reshape(n, w.shape[0], h, wd)


def test_summing_in_bfloat16_is_caught():
    """A convolution that sums in bfloat16 would not pass agrees()."""
    g = torch.Generator().manual_seed(7)
    x = torch.randn(1, 144, 8, 24, generator=g).to(torch.bfloat16)
    w = (torch.randn(16, 144, 3, 3, generator=g) * 0.04).to(torch.bfloat16)
    want = F.conv2d(x.double(), w.double(), padding=1)
    agrees(F.conv2d(x.float(), w.float(), padding=1).to(torch.bfloat16), want)  # float32 sums pass
    with pytest.raises(AssertionError):
        agrees(bf16_summed_conv(x, w), want)


def test_autocast_is_left_as_found(rounded):
    saved = torch.nn.Conv2d._conv_forward
    with pytest.raises(RuntimeError):
        with common.bf16_autocast():
            assert torch.nn.Conv2d._conv_forward is not saved
            raise RuntimeError("a step fails")
    assert torch.nn.Conv2d._conv_forward is saved
    assert not torch.is_autocast_cpu_enabled()
    y = torch.nn.Conv2d(3, 4, 3)(torch.zeros(1, 3, 8, 8))
    assert y.dtype == torch.float32
