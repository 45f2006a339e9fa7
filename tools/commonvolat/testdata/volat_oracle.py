#!/usr/bin/env python3
"""Independent oracle of the volatility calculator's formulas.

Prints the golden table that tools/commonvolat/formulas_test.cpp reads: one case a line,

    <function> <case> <input>=<value> ... -> <output>=<value> ...

with dates as year/month/day_hour:minute:second and numbers as decimal text. Only the
standard `math` and `decimal` modules are used. The smile and the price are computed in IEEE
doubles by the formulas as written; every decimal step of the step rounding and of the
variation margin is quantised to the scale of its temporary (dP.S), half away from zero
(ROUND_HALF_UP) unless the step says toward zero (ROUND_DOWN), and a value with more integer
digits than its temporary holds, or a division by zero, is an overflow (code 14).

Regenerate the committed table with
    python3 volat_oracle.py > volat_golden.txt
"""
import math
from datetime import datetime
from decimal import Decimal, ROUND_DOWN, ROUND_HALF_UP, getcontext

getcontext().prec = 200

OVERFLOW, WRONG_ARGUMENTS, INTERNAL_ERROR = 14, 2, 3
UNTOUCHED = Decimal('777')  # what the test puts into an output before the call


class Failed(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def q(x, p, s, mode=ROUND_HALF_UP):
    """x in a dP.S temporary."""
    v = x.quantize(Decimal(1).scaleb(-s), rounding=mode)
    if abs(v) >= Decimal(10) ** (p - s):
        raise Failed(OVERFLOW)
    return abs(v) if v == 0 else v


def div(a, b):
    if b == 0:
        raise Failed(OVERFLOW)
    return a / b


def fmt(x, s):
    """Decimal text with s decimals, as the library prints a dP.S value."""
    v = x.quantize(Decimal(1).scaleb(-s))
    return str(abs(v) if v == 0 else v)


def parse_time(text):
    return datetime.strptime(text, '%Y/%m/%d_%H:%M:%S')


def parse_date(text):
    return datetime.strptime(text, '%Y/%m/%d')


# ---------------------------------------------------------------- doubles

def normal_cdf(x):
    if x > 10:
        return 1.0
    if x < -10:
        return 0.0
    t = 1 / (1 + 0.2316419 * abs(x))
    z = 0.3989423 * math.exp(-x * x / 2)
    qq = z * t * (0.3193815 + t * (-0.3565638 + t * (1.781478 + t * (-1.821256 + t * 1.330274))))
    return 1 - qq if x > 0 else qq


def year_fraction(now, expiry):
    year_end = datetime(now.year, 12, 31, 23, 59, 59)
    year_length = (year_end - datetime(now.year, 1, 1)).total_seconds()
    due = datetime(expiry.year, expiry.month, expiry.day, 19, 0, 0)
    seconds = (due - now).total_seconds()
    until = seconds if seconds > 0 else 0.01
    return until / year_length


def smile(K, F, s, a, b, c, d, e, lower, upper, T):
    x = math.log(K / F) / math.sqrt(T) - s
    sigma = a + b * (1 - math.exp(-c * x * x)) + d * math.atan(e * x) / e
    if upper < sigma:
        sigma = upper
    if lower > sigma:
        sigma = lower
    return sigma


def from_double(x, scale):
    """A double into a decimal of the given scale: |x| x 10^scale rounded half up as a double."""
    if math.isnan(x) or math.isinf(x):
        raise Failed(OVERFLOW)
    y = math.floor(abs(x) * 10.0 ** scale + 0.5)
    if y < 0.125:
        return Decimal(0)
    v = Decimal(int(y)).scaleb(-scale)
    return -v if x < 0 else v


def smile_inputs(a):
    names = ('K', 'F', 's', 'a', 'b', 'c', 'd', 'e', 'lo', 'up')
    return {n: float(Decimal(a[n])) for n in names}


def calc_volatility(a):
    v = smile_inputs(a)
    if v['e'] == 0.0:
        return UNTOUCHED
    T = year_fraction(parse_time(a['now']), parse_date(a['exp']))
    if v['F'] == 0.0 or v['K'] / v['F'] < 0:
        return UNTOUCHED
    sigma = smile(v['K'], v['F'], v['s'], v['a'], v['b'], v['c'], v['d'], v['e'], v['lo'],
                  v['up'], T)
    return q(from_double(sigma, 5), 16, 5)


def calc_theor_price(a):
    v = smile_inputs(a)
    put = int(a['put'])
    T = year_fraction(parse_time(a['now']), parse_date(a['exp']))
    K, F = v['K'], v['F']
    if F == 0.0 or K / F < 0:
        return UNTOUCHED
    S = smile(K, F, v['s'], v['a'], v['b'], v['c'], v['d'], v['e'], v['lo'], v['up'], T) / 100
    if S == 0:
        if put == 0:
            price = F - K if F - K > 0 else 0.0
        elif put == 1:
            price = K - F if K - F > 0 else 0.0
        else:
            price = 0.0
    else:
        d1 = (math.log(F / K) + S * S * T / 2) / (S * math.sqrt(T))
        d2 = d1 - S * math.sqrt(T)
        call = F * normal_cdf(d1) - K * normal_cdf(d2)
        price = call if put == 0 else call + K - F
    return q(from_double(price, 5), 16, 5)


# ---------------------------------------------------------------- decimals

def round_to_step(value, step, p=16, s=5):
    """value to the grid of step, half up; the result in dP.S."""
    qq = q(div(value, step), 16, 5)
    qq = q(qq, 16, 0, ROUND_DOWN)
    qq = q(qq * step, 16, 5)
    r = q(value - qq, 16, 5)
    r = q(r * 2, 16, 5)
    res = q(div(value, step), p, s)
    res = q(res, p, 0, ROUND_DOWN)
    res = q(res * step, p, s)
    if r >= step:
        res = q(res + step, p, s)
    return res


def one_plus_daily_rate(rate):
    return q(q(rate / 36500, 32, 10) + 1, 32, 10)


def power(base, n):
    t = Decimal(1)
    for _ in range(max(n, 0)):
        t = q(t * base, 32, 10)
    return t


def price_from_percent_quote(expiry, start, quote):
    days = (expiry.date() - start.date()).days
    if days < 0:
        raise Failed(INTERNAL_ERROR)
    return q(div(Decimal(1000000), power(one_plus_daily_rate(quote), days)), 32, 10)


def variation_margin(a):
    D = {k: Decimal(v) for k, v in a.items()
         if k in ('rate', 'old', 'cur', 'oldstep', 'step', 'minstep', 'volrur', 'intercl',
                  'usd', 'minstepcur', 'stepcur', 'vol')}
    calc_type, is_percent, bit4 = int(a['type']), int(a['pct']), int(a['bit4'])
    opened, traded = int(a['open']), int(a['buys']) - int(a['sells'])
    M = q(D['volrur'] * -1, 26, 2)
    W = q(D['vol'] * -1, 26, 5)
    P = q(D['step'], 16, 5)
    if is_percent == 0:
        if a['curr'] == 'USR':
            P = q(D['usd'] * D['stepcur'], 16, 5)
            P = round_to_step(P, D['minstepcur'])
            M = q(div(W, D['minstep']), 26, 2)
            M = q(M * P, 26, 2)
        O = q(D['oldstep'] if calc_type == 1 and bit4 == 0 else P, 32, 10)
        C = q(D['cur'] * P, 32, 10)
        Dt = q(D['old'] * O, 32, 10)
        C = q(C - Dt, 32, 10)
        C = q(div(C, D['minstep']), 32, 10)
        C = q(q(C, 32, 2), 32, 10)
        C = q(C * opened, 32, 10)
        B = trade_part(traded, D['cur'], P, D['minstep'], M)
        vm = q(B + C, 16, 5)
    elif is_percent == 1:
        exp = parse_date(a['exp'])
        A = price_from_percent_quote(exp, parse_date(a['clear']), D['old'])
        A = q(A * one_plus_daily_rate(D['rate']), 32, 10)
        B = price_from_percent_quote(exp, parse_date(a['openday']), D['cur'])
        C = q(q(A - B, 32, 2), 32, 10)
        C = q(C * opened, 32, 10)
        G = q(traded * B, 32, 10)
        G = q(q(M - G, 32, 10), 32, 2)
        vm = q(C + G, 16, 5)
    else:
        A = q(D['rate'] * P, 32, 10)
        Dt = q(D['cur'] * P, 32, 10)
        A = q(A - Dt, 32, 10)
        A = q(div(A, D['minstep']), 32, 10)
        A = q(q(A, 32, 2), 32, 10)
        A = q(A * opened, 32, 10)
        B = trade_part(traded, D['cur'], P, D['minstep'], M)
        vm = q(A + B, 16, 5)
    return q(vm - D['intercl'], 16, 5)


def trade_part(traded, price, P, min_step, M):
    B = q(traded * price, 32, 10)
    B = q(B * P, 32, 10)
    B = q(div(B, min_step), 32, 10)
    B = q(B - M, 32, 10)
    return q(B, 32, 2)


# ---------------------------------------------------------------- the table

NOW = '2026/03/02_10:30:00'
NOW_LEAP = '2024/02/28_12:00:00'
FLAT = dict(s='0', a='30', b='0', c='1', d='0', e='1', lo='10', up='90')
SKEW = dict(s='0.05', a='25', b='15', c='2.5', d='-4', e='1.5', lo='5', up='200')


def smile_case(func, name, **kw):
    args = dict(now=NOW, exp='2026/06/19', K='100000', F='100000')
    args.update(SKEW)
    args.update(kw)
    return func, name, args


def cases():
    out = []
    for name, x in (('zero', 0.0), ('one', 1.0), ('minus_one', -1.0), ('ten', 10.0),
                    ('minus_ten', -10.0), ('beyond_ten', 10.000001),
                    ('beyond_minus_ten', -10.000001), ('half', 0.5), ('minus_2_5', -2.5)):
        out.append(('cdf', name, dict(x=repr(x))))

    for name, now, exp in (('future', NOW, '2026/06/19'), ('same_day', NOW, '2026/03/02'),
                           ('past', NOW, '2026/02/27'),
                           ('due_now', '2026/03/02_19:00:00', '2026/03/02'),
                           ('leap_year', NOW_LEAP, '2024/03/15'), ('next_year', NOW, '2027/01/15')):
        out.append(('T', name, dict(now=now, exp=exp)))

    for func in ('vol', 'price'):
        out.append(smile_case(func, 'at_the_money'))
        out.append(smile_case(func, 'strike_above', K='112500'))
        out.append(smile_case(func, 'futures_above', F='112500'))
        out.append(smile_case(func, 'strike_below', K='87500'))
        out.append(smile_case(func, 'past_expiry', K='100500', exp='2026/02/20'))
        out.append(smile_case(func, 'due_now', now='2026/06/19_19:00:00'))
        out.append(smile_case(func, 'upper_clamp', up='25.1'))
        out.append(smile_case(func, 'lower_clamp', K='150000', lo='40', up='60'))
        out.append(smile_case(func, 'lower_above_upper', lo='45', up='35'))
        out.append(smile_case(func, 'default_coeffs', s='0', a='50', b='0', c='1', d='0', e='1',
                              lo='0', up='100'))
        out.append(smile_case(func, 'zero_futures_price', F='0'))
        out.append(smile_case(func, 'negative_ratio', K='-100'))
    out.append(smile_case('vol', 'zero_e', e='0'))
    out.append(smile_case('vol', 'narrow_bounds', K='125000', lo='31.25', up='31.25'))
    for put in ('0', '1'):
        kind = 'call' if put == '0' else 'put'
        out.append(smile_case('price', kind + '_in_the_money', put=put,
                              K='95000' if put == '0' else '105000', exp='2026/04/16'))
        out.append(smile_case('price', kind + '_out_of_the_money', put=put,
                              K='105000' if put == '0' else '95000', exp='2026/04/16'))
    for put in ('0', '1', '2'):
        for name, K in (('above', '101000'), ('below', '99000'), ('equal', '100000')):
            out.append(smile_case('price', 'zero_sigma_put%s_%s' % (put, name), put=put, K=K,
                                  s='0', a='0', b='0', d='0', lo='0', up='0'))
    for c in out:
        if c[0] == 'price':
            c[2].setdefault('put', '0')

    for name, v, step in (('up', '12.34', '0.05'), ('down', '12.32', '0.05'),
                          ('half', '12.325', '0.05'), ('on_grid', '12.35', '0.05'),
                          ('negative_down', '-12.34', '0.05'), ('negative_half', '-12.36', '0.05'),
                          ('large_step', '113742', '10'), ('fine_step', '0.12346', '0.00001'),
                          ('zero_step', '12.34', '0')):
        out.append(('step', name, dict(v=v, step=step)))

    base = dict(type='1', pct='0', rate='0', exp='2026/06/19', old='100000', cur='100350',
                oldstep='6.5', step='6.6', minstep='10', open='3', buys='5', sells='2',
                volrur='1966500', clear='2026/03/01', openday='2026/03/02', intercl='120.5',
                bit4='0', curr='RUR', usd='76.4521', minstepcur='0.01', stepcur='0.1',
                vol='1966500')

    def vm(name, **kw):
        args = dict(base)
        args.update(kw)
        out.append(('vm', name, args))

    vm('old_step_price')
    vm('bit4_uses_step_price', bit4='4')
    vm('type0_uses_step_price', type='0')
    vm('short_position', open='-7', buys='0', sells='4', volrur='-1400700.25')
    vm('usr_contract', curr='USR', volrur='0', vol='2051.3', cur='100354', old='100001')
    vm('usr_no_trades', curr='USR', open='0', buys='0', sells='0', volrur='0', vol='33.33333')
    vm('empty_position', open='0', buys='4', sells='4', volrur='0', vol='0')
    vm('zero_min_step', minstep='0')
    vm('percent_quote', pct='1', rate='7.5', old='8.12', cur='8.25', clear='2026/02/27',
       openday='2026/03/02', exp='2026/09/15', minstep='0.01', volrur='250000')
    vm('percent_quote_short', pct='1', rate='5.25', old='9', cur='8.75', clear='2026/03/01',
       openday='2026/03/02', exp='2026/12/15', open='-2', buys='1', sells='3', volrur='-3000')
    vm('percent_expiry_before_start', pct='1', rate='7.5', old='8', cur='8.1',
       exp='2026/02/20', clear='2026/03/01')
    vm('month_mode', pct='2', rate='99.5', cur='100.25', minstep='0.05', volrur='80200')
    vm('month_mode_option', type='2', pct='2', rate='0', cur='1234.5', step='1', minstep='0.5',
       open='1', buys='0', sells='0', volrur='0')

    for name, exp, start, quote in (('one_year', '2027/03/02', '2026/03/02', '7.3'),
                                    ('same_day', '2026/03/02', '2026/03/02', '7.3'),
                                    ('before_start', '2026/03/01', '2026/03/02', '7.3')):
        out.append(('pfq', name, dict(exp=exp, start=start, quote=quote)))
    return out


def evaluate(func, args):
    try:
        if func == 'cdf':
            return {'y': repr(normal_cdf(float(args['x'])))}
        if func == 'T':
            return {'t': repr(year_fraction(parse_time(args['now']), parse_date(args['exp'])))}
        if func == 'vol':
            return {'rc': '0', 'out': fmt(calc_volatility(args), 5)}
        if func == 'price':
            price = calc_theor_price(args)
            # As the series assembly rounds it, to a step of 10 (untouched values stay).
            grid = price if price == UNTOUCHED else round_to_step(price, Decimal(10))
            return {'rc': '0', 'out': fmt(price, 5), 'step10': fmt(grid, 5)}
        if func == 'step':
            value = round_to_step(Decimal(args['v']), Decimal(args['step']))
            return {'rc': '0', 'out': fmt(value, 5)}
        if func == 'vm':
            return {'rc': '0', 'out': fmt(variation_margin(args), 5)}
        if func == 'pfq':
            value = price_from_percent_quote(parse_date(args['exp']), parse_date(args['start']),
                                             Decimal(args['quote']))
            return {'rc': '0', 'out': fmt(value, 10)}
    except Failed as f:
        return {'rc': str(f.code)}
    raise ValueError(func)


def main():
    print('# Golden table of the volatility calculator\'s formulas, written by volat_oracle.py.')
    for func, name, args in cases():
        res = evaluate(func, args)
        line = [func, name] + ['%s=%s' % kv for kv in args.items()] + ['->']
        line += ['%s=%s' % kv for kv in res.items()]
        print(' '.join(line))


if __name__ == '__main__':
    main()
