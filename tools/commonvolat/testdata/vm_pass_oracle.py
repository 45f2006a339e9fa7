#!/usr/bin/env python3
"""Independent oracle of a whole variation-margin pass over stream databases.

    vm_pass_oracle.py FUTINFO.db FutCommon.db POS.db OPTINFO.db PRICES

reads the input streams' SQLite files with Python's sqlite3 module, the option prices
(PRICES: one line per option series, "isin sess theor_price_limit theor_price") and prints
the margin rows that a whole recalculation into empty output tables publishes, sorted:

    fut <isin> <sess> <client> vm=<vm> vm_real=<vm_real> vm_opt=<vm_opt>
    opt <isin> <sess> <client> vm=<vm> vm_real=<vm_real>

The current session is the session row with the highest sess_id. Every futures series and
every option series of the current sessions is computed for every position of it; a series
with a missing record is left out; an option whose signs lack the bit of value 2 has no
margin. Each option's margin (a new row: its whole vm) adds to vm_opt of the same client's row
of the futures series named by the option's fut_isin_id in the current futures session; a sum
without a computed futures row makes a row of zeros holding it. The margin of one position is
the variation_margin of volat_oracle.py.
"""
import os
import sqlite3
import sys
from decimal import Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from volat_oracle import Failed, fmt, q, variation_margin  # noqa: E402


def rows(path, sql, args=()):
    con = sqlite3.connect(path)
    con.row_factory = sqlite3.Row
    try:
        return [dict(r) for r in con.execute(sql, args)]
    finally:
        con.close()


def first(path, sql, args=()):
    found = rows(path, sql, args)
    return found[0] if found else None


def date_of(stored):
    """'2026-06-19 00:00:00.000' as the oracle's date text."""
    return stored[:10].replace('-', '/')


def text(value):
    return '0' if value is None else str(value)


def main():
    futinfo, futcommon, pos, optinfo, prices_path = sys.argv[1:6]
    prices = {}
    with open(prices_path) as f:
        for line in f:
            if line.strip():
                isin, sess, limit, real = line.split()
                prices[(int(isin), int(sess))] = (limit, real)

    sessions = rows(futinfo, 'SELECT sess_id, opt_sess_id FROM session')
    newest = {'sess_id': 0, 'opt_sess_id': 0}
    for s in sessions:
        if s['sess_id'] > newest['sess_id']:
            newest = s
    fut_sess, opt_sess = newest['sess_id'], newest['opt_sess_id']
    ts = first(futinfo, 'SELECT * FROM fut_ts_cons')
    usd = first(futinfo, 'SELECT * FROM usd_online WHERE ReplId = '
                         '(SELECT max(ReplId) FROM usd_online WHERE id = 1)')

    def vcb_of(code):
        return first(futinfo, 'SELECT * FROM fut_vcb WHERE code_vcb = ?', (code,))

    def intercl(table, path, isin, client):
        r = first(path, 'SELECT vm_intercl FROM %s WHERE isin_id = ? AND client_code = ?' % table,
                  (isin, client))
        return text(r['vm_intercl']) if r else '0'

    def margin(args):
        try:
            return variation_margin(args)
        except Failed as f:
            raise SystemExit('margin failed with %d: %r' % (f.code, args))

    def position_args(p, vcb, ts):
        return dict(open=str(p['open_qty']), buys=str(p['buys_qty']), sells=str(p['sells_qty']),
                    volrur=text(p['net_volume_rur']), vol=text(p['net_volume']),
                    clear=date_of(ts['date_last_clear']), openday=date_of(ts['date_last_open_day']),
                    curr=vcb['curr'], usd=text(usd['rate']) if usd else '0')

    out = []
    sums = {}
    for o in rows(optinfo, 'SELECT * FROM opt_sess_contents WHERE sess_id = ? ORDER BY replID',
                  (opt_sess,)):
        if not o['signs'] & 2:
            continue
        fs = first(futinfo, 'SELECT * FROM fut_sess_contents WHERE isin_id = ? AND sess_id = ?',
                   (o['fut_isin_id'], fut_sess))
        price = prices.get((o['isin_id'], o['sess_id']))
        vcb = vcb_of(o['code_vcb'])
        if not fs or not price or not ts or not vcb or (vcb['curr'] == 'USR' and not usd):
            continue
        for p in rows(pos, 'SELECT * FROM position WHERE isin_id = ?', (o['isin_id'],)):
            base = position_args(p, vcb, ts)
            base.update(type='2', pct='0', rate='0', exp=date_of(o['d_exec_end']),
                        old=text(o['old_kotir']), oldstep='0', step=text(o['step_price']),
                        minstep=text(o['min_step']),
                        intercl=intercl('opt_intercl_info', optinfo, o['isin_id'],
                                        p['client_code']),
                        bit4=str(fs['signs'] & 4), minstepcur=text(fs['min_step_curr']),
                        stepcur=text(fs['step_price_curr']))
            vm = margin(dict(base, cur=price[0]))
            vm_real = margin(dict(base, cur=price[1]))
            out.append('opt %d %d %s vm=%s vm_real=%s' % (o['isin_id'], o['sess_id'],
                                                         p['client_code'], fmt(vm, 5),
                                                         fmt(vm_real, 5)))
            key = (o['fut_isin_id'], fut_sess, p['client_code'])
            sums[key] = q(sums.get(key, Decimal(0)) + vm, 16, 5)

    for f in rows(futinfo, 'SELECT * FROM fut_sess_contents WHERE sess_id = ? ORDER BY replID',
                  (fut_sess,)):
        common = first(futcommon, 'SELECT * FROM common WHERE isin_id = ? AND sess_id = ?',
                       (f['isin_id'], fut_sess))
        vcb = vcb_of(f['code_vcb'])
        if not common or not ts or not vcb or (vcb['curr'] == 'USR' and not usd):
            continue
        for p in rows(pos, 'SELECT * FROM position WHERE isin_id = ?', (f['isin_id'],)):
            base = position_args(p, vcb, ts)
            base.update(type=str(f['vm_calc_type']), pct=str(f['is_percent']),
                        rate=text(f['percent_rate']), exp=date_of(f['d_exp']),
                        old=text(common['old_kotir']), oldstep=text(f['old_step_price']),
                        step=text(f['step_price']), minstep=text(f['min_step']),
                        intercl=intercl('fut_intercl_info', futinfo, f['isin_id'],
                                        p['client_code']),
                        bit4=str(f['signs'] & 4), minstepcur=text(f['min_step_curr']),
                        stepcur=text(f['step_price_curr']))
            vm = margin(dict(base, cur=text(common['cur_kotir'])))
            vm_real = margin(dict(base, cur=text(common['cur_kotir_real'])))
            opt = sums.pop((f['isin_id'], fut_sess, p['client_code']), Decimal(0))
            out.append('fut %d %d %s vm=%s vm_real=%s vm_opt=%s' % (
                f['isin_id'], fut_sess, p['client_code'], fmt(vm, 5), fmt(vm_real, 5),
                fmt(opt, 5)))
    for (isin, sess, client), opt in sums.items():
        out.append('fut %d %d %s vm=0.00000 vm_real=0.00000 vm_opt=%s' % (isin, sess, client,
                                                                         fmt(opt, 5)))
    for line in sorted(out):
        print(line)


if __name__ == '__main__':
    main()
