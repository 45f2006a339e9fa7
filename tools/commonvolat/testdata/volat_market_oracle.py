#!/usr/bin/env python3
"""Independent check of the published volatility table against the market it came from.

    volat_market_oracle.py --optinfo F --futinfo F --futcommon F --coeff F
                           --from SECONDS --to SECONDS --published F

The four market files are the SQLite files of the publishers (tables as the input streams'
schemes name them); the published file is a subscriber's copy of the volatility datastream
(table volat). For every option series of opt_sess_contents the script assembles the inputs as
the calculator's series assembly does (the futures session of the option session, the bounds of
the base futures' instrument, the futures quote of that session, the base futures'
coefficients or the flat default smile of 50) and computes, with the formulas of
volat_oracle.py, the volatility and both theoretical prices rounded to the option's step, for
every whole second of local time from --from to --to (epoch seconds): the calculator reads the
clock at whole seconds, and a row may have been computed at any of them.

It prints "ok <n>" when the n live published rows are exactly the series the market has data
for, each equal, digit for digit, to the oracle's values at one of those seconds; else one line
per difference. Only the standard library is used.
"""
import argparse
import os
import sqlite3
import sys
from datetime import datetime
from decimal import Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from volat_oracle import (UNTOUCHED, calc_theor_price, calc_volatility,  # noqa: E402
                          round_to_step)

DEFAULT_COEFFS = dict(s='0', a='50', b='0', c='1', d='0', e='1')


def rows(path, sql, args=()):
    con = sqlite3.connect(path)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def date_of(text):
    """'2027-03-15 00:00:00.000' (as the stores keep a time) -> '2027/03/15'."""
    return text[:10].replace('-', '/')


def series_inputs(market, isin, sess):
    """The inputs of one series, or None where the calculator finds no data."""
    opt = rows(market.optinfo, 'SELECT strike, min_step, d_exec_end, put, fut_isin_id, '
               'base_isin_id FROM opt_sess_contents WHERE isin_id = ? AND sess_id = ?',
               (isin, sess))
    if not opt:
        return None
    strike, min_step, expiry, put, fut_isin, base = opt[0]
    fut_sess = max((r[0] for r in rows(market.futinfo,
                                        'SELECT sess_id FROM session WHERE opt_sess_id = ?',
                                        (sess,))), default=0)
    if fut_sess == 0:
        return None
    bounds = rows(market.futinfo, 'SELECT volat_min, volat_max FROM fut_instruments '
                  'WHERE isin_id = ?', (base,))
    if not bounds:
        return None
    quote = rows(market.futcommon, 'SELECT cur_kotir, cur_kotir_real FROM common '
                 'WHERE isin_id = ? AND sess_id = ?', (fut_isin, fut_sess))
    if not quote:
        return None
    coeff = rows(market.coeff, 'SELECT s, a, b, c, d, e FROM volat_coeff WHERE isin_id = ?',
                 (base,))
    k = dict(zip('sabcde', (str(v) for v in coeff[0]))) if coeff else None
    if k is None or Decimal(k['e']) == 0:
        k = DEFAULT_COEFFS
    args = dict(K=str(strike), exp=date_of(expiry), put=str(put), lo=str(bounds[0][0]),
                up=str(bounds[0][1]), **k)
    return args, str(quote[0][0]), str(quote[0][1]), Decimal(str(min_step))


def values_at(inputs, now):
    args, cur, real, step = inputs
    a = dict(args, now=now.strftime('%Y/%m/%d_%H:%M:%S'))

    def computed(value):
        # A computation that only warns leaves the caller's zero.
        return Decimal(0) if value is UNTOUCHED else value

    volat = computed(calc_volatility(dict(a, F=cur)))
    limit = round_to_step(computed(calc_theor_price(dict(a, F=cur))), step)
    price = round_to_step(computed(calc_theor_price(dict(a, F=real))), step)
    return volat, price, limit


def main():
    p = argparse.ArgumentParser()
    for name in ('optinfo', 'futinfo', 'futcommon', 'coeff', 'published'):
        p.add_argument('--' + name, required=True)
    p.add_argument('--from', dest='start', type=int, required=True)
    p.add_argument('--to', dest='end', type=int, required=True)
    market = p.parse_args()

    expected = {}
    for isin, sess in rows(market.optinfo, 'SELECT isin_id, sess_id FROM opt_sess_contents'):
        inputs = series_inputs(market, isin, sess)
        if inputs is None:
            continue
        expected[(isin, sess)] = {values_at(inputs, datetime.fromtimestamp(t))
                                  for t in range(market.start, market.end + 1)}

    published = {}
    for isin, sess, volat, price, limit in rows(
            market.published, 'SELECT isin_id, sess_id, volat, theor_price, theor_price_limit '
            'FROM volat WHERE replAct = 0'):
        published[(isin, sess)] = (Decimal(str(volat)), Decimal(str(price)), Decimal(str(limit)))

    problems = []
    for key in sorted(set(expected) | set(published)):
        if key not in published:
            problems.append('missing %d %d' % key)
        elif key not in expected:
            problems.append('unexpected %d %d' % key)
        elif published[key] not in expected[key]:
            problems.append('differs %d %d: published %s, oracle %s' % (
                key + (' '.join(map(str, published[key])),
                       ' | '.join(' '.join(map(str, v)) for v in sorted(expected[key])))))
    if problems:
        print('\n'.join(problems))
    else:
        print('ok %d' % len(published))


if __name__ == '__main__':
    main()
