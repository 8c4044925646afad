/* placeholder: replaced by the entry module */
